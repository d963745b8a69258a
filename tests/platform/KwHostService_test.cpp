// The host service program itself: preparing a standalone host root (and
// saying what a host root already set up keeps), serving it, refusing
// entries that a library does not have and libraries that do not load (at
// the start, and at the attach until they are mended), stopping on every
// signal that would end it as on SIGTERM; a set-up that fails leaves no line
// in a shared host table, a host root or a log file the service cannot write
// is refused before it serves, a software-cache root that is no folder is
// warned of at the start, the private folders of removals killed midway (at
// a root, or at the top of a mount below it) are swept once it listens, a
// deep one holding neither its start nor its stop, and the scripts refuse an
// empty or non-decimal variable.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <thread>
#include <vector>

#include "platform/CKwNetwork.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwHost.h"
#include "platform/KwFd.h"
#include "platform/KwFolder.h"
#include "platform/KwHostTable.h"
#include "platform/KwMessages.h"
#include "platform/KwNetConfig.h"
#include "platform/KwProcess.h"
#include "platform/KwSafePath.h"
#include "support/ChildProcessTest.h"
#include "support/DownloadCenter.h"
#include "support/KwHostKit.h"
#include "support/LinkCases.h"
#include "support/ProgramGate.h"
#include "support/RunUnprivileged.h"
#include "support/TempHostRoot.h"
#include "support/RunProgram.h"

namespace {

using kwtest::HostKit;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The names of a folder's entries.
std::vector<std::string> ListFolder(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  return names;
}

TEST(HostService, InitPreparesAStandaloneHostRootThatServes) {
  kwtest::TempHostRoot root;
  {
    // The usage gives the defaults; a set-up given no address nor port takes
    // them (a host root that is never served).
    std::string out, err;
    ASSERT_EQ(kwtest::System({HostKit::KwHostdPath(), "--help"}, &out, &err, 60), 0) << err;
    for (const char* given : {"default $HOME/.kwhost", "(default mainhost)", "(default 127.0.0.2)",
                              "(default 47010)", "default: the machine's short name"})
      EXPECT_NE(out.find(given), std::string::npos) << given << " in\n" << out;
    kwtest::TempHostRoot unserved;
    ASSERT_EQ(kwtest::System(
                  {HostKit::KwHostdPath(), "--init", "--library", HostKit::FakeMHLibraryPath()},
                  &out, &err, 60),
              0)
        << out << err;
    kwnet::HostEntry self;
    std::string error;
    ASSERT_TRUE(kwnet::SelfEntry(self, error)) << error;
    EXPECT_EQ(self.address, "127.0.0.2");
    EXPECT_EQ(self.port, 47010);
  }
  // The host root served below: an address of this process's own and a port
  // free there now.
  HostKit probe({{"x"}});
  const std::string address = probe.Entry("x").address;
  std::string port = std::to_string(probe.Entry("x").port);
  ::setenv("KW_HOST_ROOT", root.Path().c_str(), 1);

  std::string out, err;
  std::vector<std::string> init{HostKit::KwHostdPath(),
                                "--init",
                                "--library",
                                HostKit::FakeMHLibraryPath(),
                                "--address",
                                address,
                                "--port",
                                port};
  ASSERT_EQ(kwtest::System(init, &out, &err, 60), 0) << out << err;
  EXPECT_NE(out.find("set up host root"), std::string::npos) << out;
  kwnet::HostEntry self;
  std::string error;
  ASSERT_TRUE(kwnet::SelfEntry(self, error)) << error;
  EXPECT_TRUE(self.isMainhost);
  EXPECT_EQ(self.address, address);
  EXPECT_EQ(std::to_string(self.port), port);
  std::string lib, sym;
  ASSERT_TRUE(kwnet::ResolveEntry("sLNPATCHUPDATECLIENT", "sLPUPDATEPATCHES", lib, sym, error))
      << error;
  EXPECT_EQ(lib, HostKit::FakeMHLibraryPath());
  EXPECT_EQ(sym, "LocalSPDataReqHandler");
  ASSERT_TRUE(
      kwnet::ResolveEntry("sLNPATCHUPDATESERVER", "sLPREMOTEUPDATEMSGHANDLER", lib, sym, error))
      << error;
  EXPECT_EQ(::access(kwhost::Path("SoftwareCache").c_str(), F_OK), 0);
  // The helper program the library runs from the install home is a copy of
  // the one installed beside kwhostd.
  const std::string helper = kwhost::Path("install/Base/ManageFilesAsUser");
  EXPECT_EQ(::access(helper.c_str(), X_OK), 0);
  EXPECT_EQ(Slurp(helper), Slurp(HostKit::HelperProgramPath()));

  // A second run leaves the host root as it is, and says what it keeps.
  std::string tableBefore = Slurp(kwnet::HostTablePath());
  ASSERT_EQ(kwtest::System(init, &out, &err, 60), 0);
  const std::string kept = "kwhostd: host root " + root.Path() +
                           " is already set up and keeps its values: mainhost [" +
                           self.mangledName + "] on " + address + ":" + port + ", library " +
                           HostKit::FakeMHLibraryPath() + "\n";
  EXPECT_EQ(out, kept);
  EXPECT_EQ(Slurp(kwnet::HostTablePath()), tableBefore);
  // Given other values (as scripts/main.sh with another KW_PREFIX, port or
  // address), it names each one it did not use and what it kept instead.
  const std::string otherPort = std::to_string(probe.Entry("x").port == 47999 ? 47998 : 47999);
  ASSERT_EQ(
      kwtest::System({HostKit::KwHostdPath(), "--init", "--library", "/other/lib.so", "--address",
                      "127.0.0.5", "--port", otherPort, "--client", self.clientName},
                     &out, &err, 60),
      0)
      << err;
  EXPECT_EQ(out, kept + "kwhostd: not used: --library /other/lib.so (kept: " +
                     HostKit::FakeMHLibraryPath() + "), --address 127.0.0.5 (kept: " + address +
                     "), --port " + otherPort + " (kept: " + port +
                     "); for other values give a host root of its own (KW_HOST_ROOT), or "
                     "remove " +
                     root.Path() + " first\n");
  EXPECT_EQ(Slurp(kwnet::HostTablePath()), tableBefore);

  // Serve it; a peer attaches to the entry the set-up names (the fake's
  // LocalSPDataReqHandler, which --init asked for).
  KwProcessOptions opt;
  opt.env.push_back("KW_HOST_ROOT=" + root.Path());
  // The process id is the one its ready file names (read below on this
  // thread; the run's own thread writes none of it).
  std::thread service([&] { KwProcess::Run({HostKit::KwHostdPath()}, opt, &out, &err); });
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Slurp(kwhost::Path("run/kwhostd.ready")).empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(Slurp(kwhost::Path("run/kwhostd.ready")).empty());
  const int64_t pid = std::strtoll(Slurp(kwhost::Path("run/kwhostd.ready")).c_str(), nullptr, 10);

  CKwNetwork s;
  kwsExecuteRemoteDllType keys{};
  std::strcpy(keys.libraryKey, "sLNPATCHUPDATECLIENT");
  std::strcpy(keys.entryKey, "sLPUPDATEPATCHES");
  bool t = false;
  CTqError e = s.Attach_RemoteDLL(self.mangledName.c_str(), &keys, nullptr, 30, t);
  EXPECT_FALSE(e.IsError()) << e.AsString();
  EXPECT_FALSE(s.Disconnect(-1).IsError());

  ASSERT_GT(pid, 0);
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  service.join();
  EXPECT_NE(out.find("listening on " + address + ":" + port), std::string::npos) << out;
  EXPECT_NE(out.find("logs in " + kwhost::Path("log")), std::string::npos) << out;
  EXPECT_NE(out.find("stopped"), std::string::npos) << out;
  EXPECT_NE(Slurp(kwhost::Path("fakemh/received.log")).find("session\t"), std::string::npos);
  EXPECT_NE(::access(kwhost::Path("run/kwhostd.ready").c_str(), F_OK), 0);
}

// A ready file that cannot be written (a folder stands in its place) is said
// on stderr and in the service's log, with the reason; the service serves
// all the same, and at its stop leaves the folder as it found it.
TEST(HostService, AReadyFileThatCannotBeWrittenIsSaidAndTheServiceServes) {
  HostKit kit({{"mh", true}, {"client1"}});
  ASSERT_TRUE(kit.ServeFakeMH("mh"));
  const std::string ready = kit.Root("mh") + "/run/kwhostd.ready";
  std::filesystem::create_directories(ready);
  ASSERT_TRUE(kwtest::WriteTextFile(ready + "/kept", "kept"));
  KwProcessOptions opt;
  opt.env.push_back("KW_HOST_ROOT=" + kit.Root("mh"));
  std::string out, err;
  // Stopped with SIGTERM from inside its run, on the run's thread, which
  // holds the process id (a service that could not start ends at once).
  std::atomic<bool> stop{false};
  std::atomic<int> status{-1};
  std::thread service([&] {
    int64_t pid = 0;
    bool signalled = false;
    opt.stopWhen = [&]() {
      if (stop.load() && !signalled && pid > 0)
        signalled = ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
      return false;
    };
    status = KwProcess::Run({HostKit::KwHostdPath()}, opt, &out, &err, &pid);
  });
  // The log's line comes after the one on stderr; the wait ends with the
  // process too.
  const std::string logged = "Cannot write the ready file: ";
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (kit.ServiceLog("mh").find(logged) == std::string::npos && status == -1 &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(kit.ServiceLog("mh").find(logged), std::string::npos) << kit.ServiceLog("mh");
  // It serves: a peer attaches.
  kit.Use("client1");
  {
    CKwNetwork s;
    kwsExecuteRemoteDllType keys{};
    std::strcpy(keys.libraryKey, "sLNPATCHUPDATESERVER");
    std::strcpy(keys.entryKey, "sLPREMOTEUPDATEMSGHANDLER");
    bool t = false;
    CTqError e = s.Attach_RemoteDLL(kit.Mangled("mh").c_str(), &keys, nullptr, 30, t);
    EXPECT_FALSE(e.IsError()) << e.AsString();
  }
  stop = true;
  service.join();
  EXPECT_EQ(status.load(), 0) << out << err;
  EXPECT_EQ(err.rfind("kwhostd: cannot write the ready file " + ready + ": ", 0), 0u) << err;
  EXPECT_NE(out.find("listening on"), std::string::npos) << out;
  EXPECT_NE(out.find("kwhostd: stopped (SIGTERM)"), std::string::npos) << out;
  EXPECT_EQ(kwtest::ReadTextFile(ready + "/kept"), "kept");
}

// kwhostd --init that cannot make a folder of the host root says which, the
// system's reason and what to do, exit code 1: here an entry that is no
// folder stands where a folder of the path must be, and the advice names that
// entry (not the folder asked for), wherever on the path it stands.
TEST(HostService, InitThatCannotMakeTheHostRootSaysWhyAndWhatToDo) {
  kwtest::TempFolder folder;
  ASSERT_TRUE(kwtest::WriteTextFile(folder.Sub("file"), "a file"));
  ASSERT_EQ(::symlink(folder.Sub("nothing").c_str(), folder.Sub("dangling").c_str()), 0);
  ASSERT_EQ(::symlink(folder.Sub("file").c_str(), folder.Sub("tofile").c_str()), 0);
  ASSERT_EQ(::mkdir(folder.Sub("host2").c_str(), 0755), 0);
  ASSERT_TRUE(kwtest::WriteTextFile(folder.Sub("host2/log"), "a file where the log folder goes"));
  const struct {
    std::string root;
    std::string folderAsked;  // the folder the line says it cannot create
    std::string inTheWay;
  } cases[] = {
      {folder.Sub("file/host"), folder.Sub("file/host"), folder.Sub("file")},
      {folder.Sub("file/a/b/host"), folder.Sub("file/a/b/host"), folder.Sub("file")},
      {folder.Sub("file"), folder.Sub("file"), folder.Sub("file")},
      {folder.Sub("dangling/host"), folder.Sub("dangling/host"), folder.Sub("dangling")},
      {folder.Sub("tofile/host"), folder.Sub("tofile/host"), folder.Sub("tofile")},
      {folder.Sub("host2"), folder.Sub("host2/log"), folder.Sub("host2/log")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    std::string out, err;
    EXPECT_EQ(kwtest::System({"/usr/bin/env", "KW_HOST_ROOT=" + c.root, HostKit::KwHostdPath(),
                              "--init", "--library", HostKit::FakeMHLibraryPath()},
                             &out, &err, 60),
              1)
        << out << err;
    const std::string head =
        "kwhostd: cannot create the folder " + c.folderAsked + " of host root " + c.root + ": ";
    EXPECT_EQ(err.rfind(head, 0), 0u) << err;
    EXPECT_NE(err.find("; " + c.inTheWay +
                       " is not a folder and stands on its path: remove or move it, or set "
                       "KW_HOST_ROOT to another absolute path\n"),
              std::string::npos)
        << err;
  }
  EXPECT_EQ(kwtest::ReadTextFile(folder.Sub("file")), "a file");
  EXPECT_EQ(kwtest::ReadTextFile(folder.Sub("host2/log")), "a file where the log folder goes");
}

// kwhostd --init takes for --library only a file the service can serve
// peers from: one that does not load, or that lacks the entry the set-up
// names (LocalSPDataReqHandler), is refused at --init, naming the file and
// what is wrong with it, exit code 2, and nothing is set up.
TEST(HostService, InitRefusesALibraryThatIsNoneOrLacksTheEntry) {
  kwtest::TempHostRoot root;
  const std::string text = root.Sub("libtext.so");
  ASSERT_TRUE(kwtest::WriteTextFile(text, "not a shared object"));
  const std::string setup = std::string(KW_TEST_BINARY_DIR) + "/tests/unixsetup/libKwUnixSetup.so";
  const std::string mend =
      ": give the path of the library libKwPatchesUpdate.so of an installation (such as "
      "<prefix>/lib/libKwPatchesUpdate.so)\n";
  const struct {
    std::string library;
    std::string said;  // the start of stderr, then mend (empty: taken)
  } cases[] = {
      {text, "kwhostd: --library " + text + " is refused: it does not load (" + text + ": "},
      {setup, "kwhostd: --library " + setup +
                  " is refused: it has no entry [LocalSPDataReqHandler], which the set-up names "
                  "for peers to attach to"},
      {HostKit::UpdateLibraryPath(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    std::string out, err;
    const int status =
        kwtest::System({HostKit::KwHostdPath(), "--init", "--library", c.library}, &out, &err, 60);
    if (c.said.empty()) {
      EXPECT_EQ(status, 0) << err;
      continue;
    }
    EXPECT_EQ(status, 2) << out << err;
    EXPECT_EQ(err.rfind(c.said, 0), 0u) << err;
    EXPECT_EQ(err.size() >= mend.size() ? err.substr(err.size() - mend.size()) : err, mend);
    EXPECT_NE(::access(kwnet::HostTablePath().c_str(), F_OK), 0) << "nothing was set up";
  }
}

// Every signal that would end the service stops it as SIGTERM does: it
// says "stopped" with the signal, writes its "stopped" line in its log,
// removes its ready file and exits 0. A closed terminal (SIGHUP), SIGQUIT
// and the signals left for users and timers no longer kill it on the spot,
// leaving a ready file that names a dead process.
TEST(HostService, EverySignalThatEndsTheServiceStopsItAsSigtermDoes) {
  HostKit kit({{"mh", true}});
  ASSERT_TRUE(kit.ServeFakeMH("mh"));
  const struct {
    int signal;
    const char* name;
  } cases[] = {
      {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"},       {SIGHUP, "SIGHUP"},
      {SIGQUIT, "SIGQUIT"}, {SIGUSR1, "SIGUSR1"},     {SIGUSR2, "SIGUSR2"},
      {SIGALRM, "SIGALRM"}, {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},
      {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},     {SIGIO, "SIGPOLL"},
      {SIGPWR, "SIGPWR"},   {SIGSTKFLT, "SIGSTKFLT"}, {SIGRTMIN, nullptr},
      {SIGRTMAX, nullptr},
  };
  const std::string ready = kit.Root("mh") + "/run/kwhostd.ready";
  for (const auto& c : cases) {
    const std::string name = c.name ? c.name : "signal " + std::to_string(c.signal);
    SCOPED_TRACE(name);
    std::string error;
    ASSERT_TRUE(kit.Start("mh", &error)) << error;
    const size_t outputBefore = kit.ServiceOutput("mh").size();
    const size_t logBefore = kit.ServiceLog("mh").size();
    int status = -1;
    EXPECT_TRUE(kit.Stop("mh", &status, 20000, c.signal)) << "it did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n"
                                                               << kit.ServiceOutput("mh");
    const std::string output = kit.ServiceOutput("mh").substr(outputBefore);
    EXPECT_NE(output.find("kwhostd: stopped (" + name + ")"), std::string::npos) << output;
    EXPECT_NE(kit.ServiceLog("mh").substr(logBefore).find("] stopped"), std::string::npos)
        << kit.ServiceLog("mh").substr(logBefore);
    EXPECT_NE(::access(ready.c_str(), F_OK), 0) << "the ready file stays";
  }
}

// The run folder below the host root replaced by a link to an outside
// folder while the service serves: at its stop the service removes no ready
// file through the link; the outside folder keeps its files.
TEST(HostService, ALinkInPlaceOfTheRunFolderLeadsNoRemovalOutsideAtTheStop) {
  HostKit kit({{"mh", true}});
  ASSERT_TRUE(kit.ServeFakeMH("mh"));
  kwtest::TempFolder outside("kw-run-outside");
  ASSERT_TRUE(kwtest::WriteTextFile(outside.Sub("kwhostd.ready"), "outside"));
  ASSERT_TRUE(kwtest::WriteTextFile(outside.Sub("other"), "other"));
  std::string error;
  ASSERT_TRUE(kit.Start("mh", &error)) << error;
  const std::string run = kit.Root("mh") + "/run";
  ASSERT_EQ(::rename(run.c_str(), (run + "-real").c_str()), 0);
  ASSERT_EQ(::symlink(outside.Path().c_str(), run.c_str()), 0);
  int status = -1;
  EXPECT_TRUE(kit.Stop("mh", &status, 20000));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kit.ServiceOutput("mh");
  EXPECT_EQ(kwtest::ReadTextFile(outside.Sub("kwhostd.ready")), "outside");
  EXPECT_EQ(kwtest::ReadTextFile(outside.Sub("other")), "other");
  ASSERT_EQ(::unlink(run.c_str()), 0);
  ASSERT_EQ(::rename((run + "-real").c_str(), run.c_str()), 0);
}

// The service holds its host root from its start to its end: with the host
// root moved away while it serves and another folder put at its name, its
// stop removes the ready file it wrote in the folder it holds and leaves the
// folder now at the name as it stands.
TEST(HostService, TheStopRemovesTheReadyFileBelowTheHostRootItHoldsNotTheOneAtTheName) {
  HostKit kit({{"mh", true}});
  ASSERT_TRUE(kit.ServeFakeMH("mh"));
  std::string error;
  ASSERT_TRUE(kit.Start("mh", &error)) << error;
  const std::string root = kit.Root("mh");
  const std::string moved = root + "-held";
  ASSERT_EQ(::rename(root.c_str(), moved.c_str()), 0) << std::strerror(errno);
  std::filesystem::create_directories(root + "/run");
  ASSERT_TRUE(kwtest::WriteTextFile(root + "/run/kwhostd.ready", "another's"));
  int status = -1;
  EXPECT_TRUE(kit.Stop("mh", &status, 20000));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kit.ServiceOutput("mh");
  EXPECT_NE(::access((moved + "/run/kwhostd.ready").c_str(), F_OK), 0)
      << "the ready file the service wrote stays";
  EXPECT_EQ(kwtest::ReadTextFile(root + "/run/kwhostd.ready"), "another's");
  std::filesystem::remove_all(root);
  ASSERT_EQ(::rename(moved.c_str(), root.c_str()), 0) << std::strerror(errno);
}

// kwhostd --init writes the whole set-up below the host root it holds, not at
// the host root's name: with the host root renamed away once kwhostd holds
// it (as kwhostd makes the software cache below it) and a new folder made at
// its name, the log folder, the helper (a copy of the one beside kwhostd),
// the registry and the host table (a table of its own, or the link to the
// shared one) are in the held root, and nothing at all is made at the name.
TEST(HostService, InitPlacesTheHelperInTheHostRootItHoldsNotAtItsName) {
  kwtest::TempFolder base("kw-helper-held");
  const std::string shared = base.Sub("shared/hosts.tbl");
  const struct {
    const char* what;
    std::vector<std::string> options;
  } cases[] = {
      {"a standalone Mainhost", {}},
      {"a Mainhost of a shared table", {"--hosts", shared}},
  };
  HostKit probe({{"x"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string root =
        base.Sub(std::string("root-") + (c.options.empty() ? "own" : "shared"));
    const std::string moved = root + "-held";
    std::vector<std::string> argv = {HostKit::KwHostdPath(),
                                     "--init",
                                     "--library",
                                     HostKit::FakeMHLibraryPath(),
                                     "--client",
                                     "held",
                                     "--address",
                                     probe.Entry("x").address,
                                     "--port",
                                     std::to_string(probe.Entry("x").port)};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    int gated = 0;
    std::string output;
    const int rc = kwtest::RunProgramWithFolderGate(
        argv, {"KW_HOST_ROOT=" + root}, "SoftwareCache",
        [&] {
          EXPECT_EQ(::rename(root.c_str(), moved.c_str()), 0) << std::strerror(errno);
          EXPECT_EQ(::mkdir(root.c_str(), 0755), 0) << std::strerror(errno);
        },
        &gated, &output, 120);
    ASSERT_NE(rc, -1) << output;
    ASSERT_EQ(gated, 1) << output;
    EXPECT_EQ(rc, 0) << output;
    const std::string helper = moved + "/install/Base/ManageFilesAsUser";
    EXPECT_EQ(::access(helper.c_str(), X_OK), 0) << output;
    EXPECT_TRUE(Slurp(helper) == Slurp(HostKit::HelperProgramPath()))
        << "not a copy of the helper beside kwhostd";
    EXPECT_TRUE(std::filesystem::is_directory(moved + "/SoftwareCache"));
    EXPECT_TRUE(std::filesystem::is_directory(moved + "/log"));
    EXPECT_NE(Slurp(moved + "/registry/Instance001/Base/.values").find("sClientName=held"),
              std::string::npos)
        << output;
    const std::string table = moved + "/hosts.tbl";
    if (c.options.empty()) {
      EXPECT_NE(Slurp(table).find(" held 127."), std::string::npos) << output;
    } else {
      std::error_code error;
      EXPECT_EQ(std::filesystem::read_symlink(table, error).string(), shared) << output;
      EXPECT_NE(Slurp(shared).find(" held 127."), std::string::npos) << output;
    }
    EXPECT_EQ(kwtest::ListingOrder(root), std::vector<std::string>{}) << output;
  }
}

// Starts mh's service, which refuses to serve with said: on stderr and in its
// log, without listening. What it printed.
std::string StartRefused(HostKit& kit, const std::string& said) {
  const size_t outputBefore = kit.ServiceOutput("mh").size();
  std::string error;
  EXPECT_FALSE(kit.Start("mh", &error));
  const std::string output = kit.ServiceOutput("mh").substr(outputBefore);
  EXPECT_NE(output.find("kwhostd: cannot serve host root " + kit.Root("mh") + ": " + said),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("listening"), std::string::npos) << output;
  EXPECT_NE(kit.ServiceLog("mh").find("Cannot serve: " + said), std::string::npos)
      << kit.ServiceLog("mh");
  return output;
}

// At its start the service loads each library its registry names for peers
// to attach to: a library value naming a file that is missing, no shared
// object or a relative path, and a registry emptied, are refused before it
// listens, naming the file and the registry value (on stderr and in its
// log). Once mended it starts. A library value changed while it serves is
// read at the attach: one that does not load then refuses the attach with
// the loader's reason, and once the file is mended the next attach loads it.
TEST(HostService, ALibraryThatDoesNotLoadIsRefusedAtTheStartAndAtTheAttach) {
  HostKit kit({{"mh", true}, {"client1"}});
  const std::string library = kit.Folder() + "/libmended.so";
  ASSERT_TRUE(kwtest::WriteTextFile(kit.Folder() + "/libnotelf.so", "not a shared object"));
  ASSERT_EQ(
      ::symlink((kit.Folder() + "/nothing.so").c_str(), (kit.Folder() + "/libdangling.so").c_str()),
      0);
  // What to do, by what stands at the path: a file put back for one that is
  // not there, the file mended for one there that the loader refuses.
  const std::string putBack = ": no file is there; put the file back, or ";
  const std::string mend =
      ": the file is there but the loader refuses it for the reason it gives; rebuild or "
      "reinstall the library (built for this machine, with the libraries it needs installed), "
      "or ";
  const struct {
    std::string value;
    std::string said;
    std::string advice;  // what follows the refusal's line, up to the value to set
  } cases[] = {
      {library,
       "the library [" + library +
           "] of registry value CommServer/Libraries/sLNMENDED does not load: " + library +
           ": cannot open shared object file: No such file or directory",
       putBack},
      {kit.Folder() + "/libdangling.so",
       "the library [" + kit.Folder() +
           "/libdangling.so] of registry value CommServer/Libraries/sLNMENDED does not load: ",
       putBack},
      {kit.Folder() + "/libnotelf.so",
       "the library [" + kit.Folder() +
           "/libnotelf.so] of registry value CommServer/Libraries/sLNMENDED does not load: ",
       mend},
      {"lib/libmended.so",
       "the library [lib/libmended.so] of registry value CommServer/Libraries/sLNMENDED is not an "
       "absolute path",
       ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(kit.ServeLibrary("mh", "sLNMENDED", c.value, "sLPMENDED", "FakeMHEntry"));
    const std::string output = StartRefused(kit, c.said);
    // It says what to do and names the file that holds the value.
    const std::string setValue = "set the value to the absolute path of the library (in " +
                                 kit.Root("mh") +
                                 "/registry/Instance001/CommServer/Libraries/.values;";
    const size_t at = output.find(c.said);
    ASSERT_NE(at, std::string::npos) << output;
    const size_t line = output.find('\n', at);
    const std::string refusal = output.substr(at, line == std::string::npos ? line : line - at);
    EXPECT_NE(refusal.find(c.advice + setValue), std::string::npos) << refusal;
    EXPECT_EQ(refusal.find(c.advice == putBack ? mend : putBack), std::string::npos) << refusal;
    EXPECT_NE(::access((kit.Root("mh") + "/run/kwhostd.ready").c_str(), F_OK), 0);
  }

  std::filesystem::copy_file(HostKit::FakeMHLibraryPath(), library);
  ASSERT_TRUE(kit.ServeLibrary("mh", "sLNMENDED", library, "sLPMENDED", "FakeMHEntry"));
  std::string error;
  ASSERT_TRUE(kit.Start("mh", &error)) << error;
  const std::string later = kit.Folder() + "/liblater.so";
  ASSERT_TRUE(kit.ServeLibrary("mh", "sLNLATER", later, "sLPLATER", "FakeMHEntry"));
  kit.Use("client1");
  kwsExecuteRemoteDllType keys{};
  std::strcpy(keys.libraryKey, "sLNLATER");
  std::strcpy(keys.entryKey, "sLPLATER");
  {
    CKwNetwork s;
    bool t = false;
    CTqError e = s.Attach_RemoteDLL(kit.Mangled("mh").c_str(), &keys, nullptr, 30, t);
    ASSERT_TRUE(e.IsError());
    EXPECT_EQ(CKwNetwork::ErrorNumber(e), CKwNetwork::ERRNUM_ATTACH_REFUSED);
    EXPECT_NE(e.AsString().find("cannot load library [" + later + "]"), std::string::npos)
        << e.AsString();
  }
  std::filesystem::copy_file(HostKit::FakeMHLibraryPath(), later);
  {
    CKwNetwork s;
    bool t = false;
    CTqError e = s.Attach_RemoteDLL(kit.Mangled("mh").c_str(), &keys, nullptr, 30, t);
    EXPECT_FALSE(e.IsError()) << e.AsString();
  }
  ASSERT_TRUE(kit.Stop("mh"));

  // The registry of a standalone host emptied: nothing names a library, nor
  // this host (its one line of the host table would still be taken for it).
  HostKit alone({{"mh", true}});
  ASSERT_TRUE(alone.ServeFakeMH("mh"));
  ASSERT_TRUE(alone.Start("mh", &error)) << error;
  ASSERT_TRUE(alone.Stop("mh"));
  std::filesystem::remove_all(alone.Root("mh") + "/registry");
  ASSERT_EQ(::mkdir((alone.Root("mh") + "/registry").c_str(), 0755), 0);
  const size_t outputBefore = alone.ServiceOutput("mh").size();
  EXPECT_FALSE(alone.Start("mh", &error));
  const std::string output = alone.ServiceOutput("mh").substr(outputBefore);
  EXPECT_NE(output.find("has no client name (registry Base/sClientName): its registry (" +
                        alone.Root("mh") + "/registry) is missing or emptied"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("listening"), std::string::npos) << output;
}

// The files a process has mapped (/proc/<pid>/maps), one a line.
std::string MappedFiles(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str();
}

// The host service starts without the download, archive and cipher libraries
// and all they pull in: the platform opens them on first use. A host that
// serves a library runs jobs that fetch, so it loads the download library
// once it listens, before a job asks for it; a host that serves none does not.
TEST(HostService, StartsWithoutTheMediaLibrariesAndLoadsTheDownloadOneWhenItServesALibrary) {
  HostKit kit({{"mh", true}, {"client1"}});
  ASSERT_TRUE(kit.ServeFakeMH("mh"));
  std::string error;
  ASSERT_TRUE(kit.Start("client1", &error)) << error;
  ASSERT_TRUE(kit.Start("mh", &error)) << error;
  // The serving host's work after listening ends with the download library
  // loaded; the host that serves nothing has the same time to load it.
  std::string served;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    served = MappedFiles(kit.Pid("mh"));
    if (served.find("/libcurl.so") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < end);
  EXPECT_NE(served.find("/libcurl.so"), std::string::npos) << served;
  const std::string idle = MappedFiles(kit.Pid("client1"));
  ASSERT_NE(idle.find("kwplatform"), std::string::npos) << idle;
  for (const char* name : {"/libcurl.so", "/libarchive.so", "/libcrypto.so", "/libssl.so"})
    EXPECT_EQ(idle.find(name), std::string::npos) << name << " in\n" << idle;
  // Nothing unpacks on the serving host yet: the archive library stays out.
  EXPECT_EQ(served.find("/libarchive.so"), std::string::npos) << served;
}

// Runs kwhostd with the host root given, stopped after timeoutMs when not 0;
// its exit code.
int RunKwhostd(const std::string& hostRoot, const std::vector<std::string>& args, std::string& out,
               std::string& err, int64_t timeoutMs = 0) {
  KwProcessOptions opt;
  opt.env.push_back("KW_HOST_ROOT=" + hostRoot);
  opt.timeoutMs = timeoutMs;
  std::vector<std::string> argv{HostKit::KwHostdPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  out.clear();
  err.clear();
  return KwProcess::Run(argv, opt, &out, &err, nullptr);
}

// Sets up hostRoot as a standalone Mainhost on a port that is free now;
// kwhostd's output when that fails.
std::string InitStandalone(const std::string& hostRoot) {
  // The address goes back to this process's block with the probe: the block
  // hands out the other 253 before it again.
  HostKit probe({{"x"}});
  std::string out, err;
  if (RunKwhostd(hostRoot,
                 {"--init", "--library", HostKit::FakeMHLibraryPath(), "--address",
                  probe.Entry("x").address, "--port", std::to_string(probe.Entry("x").port)},
                 out, err) == 0)
    return "";
  return "kwhostd --init failed: " + out + err;
}

// Runs kwhostd on hostRoot until its ready file (read through the path)
// names it, then stops it with SIGTERM; ready tells whether the file named
// it within the given seconds (a service that never says so is then killed).
// The exit code, as RunKwhostd gives it.
int RunUntilReady(const std::string& hostRoot, std::string& out, std::string& err, bool& ready,
                  int seconds = 10) {
  KwProcessOptions opt;
  opt.env.push_back("KW_HOST_ROOT=" + hostRoot);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  ready = false;
  opt.stopWhen = [&]() {
    const long pid =
        std::strtol(kwtest::ReadTextFile(hostRoot + "/run/kwhostd.ready").c_str(), nullptr, 10);
    if (pid > 0 && !ready) {
      ready = true;
      ::kill(static_cast<pid_t>(pid), SIGTERM);
    }
    return !ready && std::chrono::steady_clock::now() > end;
  };
  out.clear();
  err.clear();
  return KwProcess::Run({HostKit::KwHostdPath()}, opt, &out, &err, nullptr);
}

// The private folders of removals (".kwremoving-XXXXXX" at the root a
// removal works below) whose names start a sweep's look.
std::vector<std::string> PrivateFoldersIn(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().rfind(kwremove::kPrivateFolderPrefix, 0) == 0)
      found.push_back(entry.path().string());
  return found;
}

// Runs kwhostd on hostRoot until its ready file names it and its log holds
// line, then stops it with SIGTERM; said tells whether that came within the
// given seconds (a service that never says so is then killed, and so is one
// that a SIGTERM has not stopped in a minute). stopMs, when given, receives
// the real milliseconds from the SIGTERM to the end of the run. The exit
// code, as RunKwhostd gives it.
int RunUntilLogSays(const std::string& hostRoot, const std::string& line, std::string& out,
                    std::string& err, bool& said, int seconds, int64_t* stopMs = nullptr) {
  using Clock = std::chrono::steady_clock;
  KwProcessOptions opt;
  opt.env.push_back("KW_HOST_ROOT=" + hostRoot);
  const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
  Clock::time_point sent;
  said = false;
  opt.stopWhen = [&]() {
    if (said) return Clock::now() > sent + std::chrono::minutes(1);
    const long pid =
        std::strtol(kwtest::ReadTextFile(hostRoot + "/run/kwhostd.ready").c_str(), nullptr, 10);
    if (pid > 0 &&
        kwtest::ReadTextFile(hostRoot + "/log/CommServer.log").find(line) != std::string::npos) {
      said = true;
      sent = Clock::now();
      ::kill(static_cast<pid_t>(pid), SIGTERM);
      return false;
    }
    return Clock::now() > end;
  };
  out.clear();
  err.clear();
  const int code = KwProcess::Run({HostKit::KwHostdPath()}, opt, &out, &err, nullptr);
  if (stopMs != nullptr && said)
    *stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
  return code;
}

// The end of the sweep of private folders in the service's log.
constexpr const char* kSweepEnded = "private folders of removals cut short; the sweep has ended";

// A removal of <holder>/big (a folder below the cache) killed midway (kill -9) leaves its
// private folder at home with what it had moved there; once the service has
// started again its sweep removes that folder, whatever its age, and says
// so in a line when it ends.
void ExpectAKilledRemovalSweptOnceTheServiceHasStarted(const std::string& hostRoot,
                                                       const std::string& cache,
                                                       const std::string& holder,
                                                       const std::string& home) {
  for (int d = 0; d < 200; ++d)
    for (int f = 0; f < 50; ++f)
      ASSERT_TRUE(kwtest::WriteTextFile(
          holder + "/big/d" + std::to_string(d) + "/f" + std::to_string(f), "x"));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    kwfolder::Folder folder;
    if (kwfolder::Reach(cache, holder, kwfolder::kNone, folder).IsSuccess()) folder.Remove("big");
    ::_exit(0);
  }
  // Killed once its private folder holds part of the tree.
  std::vector<std::string> left;
  for (int i = 0; i < 20000 && left.empty(); ++i) {
    left = PrivateFoldersIn(home);
    if (left.empty() || std::filesystem::is_empty(left[0])) {
      left.clear();
      ::usleep(100);
    }
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the removal ended before it was killed";
  ASSERT_EQ(PrivateFoldersIn(home).size(), 1u);

  // The sweep runs once the service listens; a loaded machine is given two
  // minutes.
  std::string out, err;
  bool said = false;
  EXPECT_EQ(RunUntilLogSays(hostRoot, kSweepEnded, out, err, said, 120), 0) << out << err;
  EXPECT_TRUE(said) << out << err;
  EXPECT_NE(out.find("sweeping the private folders of removals cut short at [" + home + "]"),
            std::string::npos)
      << out << err;
  EXPECT_NE(out.find("removed 1 private folders of removals cut short"), std::string::npos)
      << out << err;
  EXPECT_TRUE(PrivateFoldersIn(home).empty());
}

TEST(HostService, APrivateFolderOfARemovalKilledMidwayIsGoneOnceTheServiceHasStarted) {
  kwtest::TempHostRoot root;
  ASSERT_EQ(InitStandalone(root.Path()), "");
  const std::string cache = root.Sub("SoftwareCache");
  ExpectAKilledRemovalSweptOnceTheServiceHasStarted(root.Path(), cache, cache, cache);
}

// The same below a file system mounted in the software cache ("KWMedia" on a
// disk of its own: a tmpfs in a mount namespace of the child's own), where
// the removal of a folder on it makes its private folder at the top of the
// mount, not beside the folder. A private
// folder on a mount outside the roots, which a link in the cache leads to,
// is not the service's: it stays.
TEST(HostService, DISABLED_InItsOwnMountsAKilledRemovalsPrivateFolderIsSwept) {
  if (!kwtest::InChild()) GTEST_SKIP() << "run in a child process";
  const std::string noNamespace = kwtest::OwnMountNamespace();
  if (!noNamespace.empty()) GTEST_SKIP() << noNamespace;
  kwtest::TempHostRoot root, elsewhere;
  ASSERT_EQ(InitStandalone(root.Path()), "");
  const std::string cache = root.Sub("SoftwareCache");
  const std::string media = cache + "/KWMedia";
  const std::string outside = elsewhere.Sub("mnt");
  for (const std::string& folder : {media, outside}) {
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
    ASSERT_EQ(::mount("none", folder.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
  }
  const std::string foreign = outside + "/" + kwremove::kPrivateFolderPrefix + "out123/0/file";
  ASSERT_TRUE(kwtest::WriteTextFile(foreign, "x"));
  ASSERT_EQ(::symlink(outside.c_str(), (cache + "/linked").c_str()), 0);
  ExpectAKilledRemovalSweptOnceTheServiceHasStarted(root.Path(), cache, media + "/x", media);
  EXPECT_EQ(kwtest::ReadTextFile(foreign), "x");
  for (const std::string& folder : {media, outside}) EXPECT_EQ(::umount(folder.c_str()), 0);
}

TEST(HostService, APrivateFolderOfARemovalKilledMidwayBelowAMountIsGone) {
  std::string output;
  const int status = kwtest::RunTestsInChild(
      "HostService.DISABLED_InItsOwnMountsAKilledRemovalsPrivateFolderIsSwept", {}, &output);
  EXPECT_EQ(status, 0) << output;
  if (output.find("no mount namespace here") != std::string::npos) GTEST_SKIP() << output;
}

// A private folder a killed removal left, holding a bind mount of a folder
// of the same disk outside the host root and a tmpfs (in a mount namespace
// of the child's own), and two more whose entry is itself such a mount: the
// sweep at the start enters none, says each in a line, and the private
// folders stay with them while the rest goes.
TEST(HostService, DISABLED_InItsOwnMountsTheSweepAtTheStartLeavesAMountInAPrivateFolder) {
  if (!kwtest::InChild()) GTEST_SKIP() << "run in a child process";
  const std::string noNamespace = kwtest::OwnMountNamespace();
  if (!noNamespace.empty()) GTEST_SKIP() << noNamespace;
  kwtest::TempHostRoot root, elsewhere;
  ASSERT_EQ(InitStandalone(root.Path()), "");
  const std::string cache = root.Sub("SoftwareCache");
  const std::string planted = cache + "/" + kwremove::kPrivateFolderPrefix + "old123/0";
  const std::string bound = planted + "/s/bound", tmpfs = planted + "/s/tmpfs";
  // Entries of private folders that are themselves mounts.
  const std::string topBound = cache + "/" + kwremove::kPrivateFolderPrefix + "old456/0";
  const std::string topTmpfs = cache + "/" + kwremove::kPrivateFolderPrefix + "old789/0";
  const std::string outside = elsewhere.Sub("outside");
  ASSERT_TRUE(kwtest::WriteTextFile(planted + "/a", "x"));
  for (const std::string& folder : {topBound, topTmpfs})
    ASSERT_TRUE(kwtest::WriteTextFile(folder + "/hidden", "x"));
  for (const std::string& folder : {outside, planted + "/s", bound, tmpfs})
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
  const std::vector<std::string> mounts = {bound, tmpfs, topBound, topTmpfs};
  // Let go however the test ends.
  struct Unmount {
    const std::vector<std::string>& at;
    ~Unmount() {
      for (const std::string& mount : at) ::umount2(mount.c_str(), MNT_DETACH);
    }
  } unmount{mounts};
  for (const std::string& mount : {bound, topBound})
    ASSERT_EQ(::mount(outside.c_str(), mount.c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
  for (const std::string& mount : {tmpfs, topTmpfs})
    ASSERT_EQ(::mount("none", mount.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
  const std::vector<std::string> files = {"f0", "f1", "f2"};
  for (const std::string& mount : {bound, tmpfs, topTmpfs})
    for (const std::string& file : files)
      ASSERT_TRUE(kwtest::WriteTextFile(mount + "/" + file, file));

  std::string out, err;
  bool said = false;
  EXPECT_EQ(RunUntilLogSays(root.Path(), kSweepEnded, out, err, said, 120), 0) << out << err;
  EXPECT_TRUE(said) << out << err;
  for (const std::string& mount : mounts) {
    EXPECT_NE(out.find("kwhostd: leaving mount point [" + mount + "] as it stands"),
              std::string::npos)
        << out << err;
    EXPECT_EQ(kwtest::FilesBelow(mount), files) << mount;
    EXPECT_EQ(::umount(mount.c_str()), 0) << "no longer mounted where it stood: " << mount;
  }
  EXPECT_EQ(kwtest::FilesBelow(outside), files);
  EXPECT_FALSE(kwtest::PathExists(planted + "/a"));
  EXPECT_NE(out.find("removed 0 private folders of removals cut short"), std::string::npos)
      << out << err;
}

TEST(HostService, TheSweepAtTheStartLeavesAMountInAPrivateFolderAndSaysSo) {
  std::string output;
  const int status = kwtest::RunTestsInChild(
      "HostService.DISABLED_InItsOwnMountsTheSweepAtTheStartLeavesAMountInAPrivateFolder", {},
      &output);
  EXPECT_EQ(status, 0) << output;
  if (output.find("no mount namespace here") != std::string::npos) GTEST_SKIP() << output;
}

// A private folder of a removal cut short at planted, ten thousand levels
// deep (made through the folder handles, as no path could name its bottom).
void PlantDeepPrivateFolder(const std::string& planted) {
  ASSERT_EQ(::mkdir(planted.c_str(), 0700), 0);
  kwio::KwFd fd(::open(planted.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int level = 0; fd && level < 10000; ++level) {
    ASSERT_EQ(::mkdirat(fd.get(), "d", 0700), 0) << level;
    fd.reset(::openat(fd.get(), "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  ASSERT_TRUE(fd);
}

// A private folder holding a chain of folders ten thousand levels deep
// (made through the folder handles): the service listens while its sweep
// runs, says what it sweeps, and a SIGTERM during the sweep stops the service
// at once (a second on a quiet machine; ten allowed for a loaded one), what
// is not yet removed left in a private folder; the next start sweeps the
// rest to its end.
TEST(HostService, AStartWithADeepPrivateTreeListensAtOnceAndASigtermStopsItsSweep) {
  kwtest::TempHostRoot root;
  ASSERT_EQ(InitStandalone(root.Path()), "");
  const std::string cache = root.Sub("SoftwareCache");
  const std::string planted = cache + "/" + kwremove::kPrivateFolderPrefix + "deep01";
  ASSERT_NO_FATAL_FAILURE(PlantDeepPrivateFolder(planted));
  std::string out, err;
  bool said = false;
  int64_t stopMs = -1;
  EXPECT_EQ(RunUntilLogSays(root.Path(),
                            "Sweeping the private folders of removals cut short at [" + cache + "]",
                            out, err, said, 60, &stopMs),
            0)
      << out << err;
  ASSERT_TRUE(said) << "no ready file, or no line of the sweep: " << out << err;
  EXPECT_LT(stopMs, 10000) << "the sweep held the stop up";
  std::printf("the service ended %lld ms after the SIGTERM\n", static_cast<long long>(stopMs));
  EXPECT_NE(out.find("kwhostd: stopped (SIGTERM)"), std::string::npos) << out << err;
  EXPECT_NE(out.find("stopped the sweep of the private folders of removals cut short"),
            std::string::npos)
      << "the sweep ended before the service listened, or before its stop: " << out << err;
  std::vector<std::string> left = PrivateFoldersIn(cache);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_FALSE(std::filesystem::is_empty(left[0]));

  EXPECT_EQ(RunUntilLogSays(root.Path(), kSweepEnded, out, err, said, 300), 0) << out << err;
  EXPECT_TRUE(said) << out << err;
  EXPECT_TRUE(PrivateFoldersIn(cache).empty());
}

// A stale partial file of a receive cut short (two hours old) named name in
// folder.
void PlantStalePartialFile(const std::string& folder, const std::string& name) {
  const std::string path = folder + "/" + kwsafe::kPartialFilePrefix + name;
  ASSERT_TRUE(kwtest::WriteTextFile(path, name));
  const struct timeval old[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  ASSERT_EQ(::utimes(path.c_str(), old), 0) << std::strerror(errno);
}

// The service takes hold of the roots it sweeps at its start, where their
// settings are read: with the software cache (a folder outside the host
// root) moved away once the service serves and another folder put at its
// name, the sweep of stale partial files removes the one in the folder held
// and leaves the one at the name. The sweep of a private folder ten thousand
// levels deep in the host root runs first: the move is made while it runs
// (a sweep that ended before the move skips the test, saying so).
TEST(HostService, TheSweepsWorkInTheRootsHeldAtTheStartNotInWhatStandsAtTheirNames) {
  kwtest::TempHostRoot root;
  ASSERT_EQ(InitStandalone(root.Path()), "");
  kwtest::TempFolder elsewhere("kw-swept-cache");
  const std::string cache = elsewhere.Sub("cache"), moved = elsewhere.Sub("moved");
  ASSERT_EQ(::mkdir(cache.c_str(), 0755), 0);
  ASSERT_TRUE(KWPlatformInfo().setString("SoftwareCache", "dSoftwareCacheRoot", cache));
  PlantStalePartialFile(cache, "held");
  const std::string planted = root.Sub(std::string(kwremove::kPrivateFolderPrefix) + "deep02");
  ASSERT_NO_FATAL_FAILURE(PlantDeepPrivateFolder(planted));
  const std::string heldFile = moved + "/" + kwsafe::kPartialFilePrefix + "held";
  const std::string atName = cache + "/" + kwsafe::kPartialFilePrefix + "atname";
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::minutes(5);
  Clock::time_point sent;
  int phase = 0;  // 0: until the sweep begins, 1: until a partial file went, 2: stopping
  bool inTime = false;
  KwProcessOptions opt;
  opt.env.push_back("KW_HOST_ROOT=" + root.Path());
  opt.stopWhen = [&]() {
    const std::string log = kwtest::ReadTextFile(root.Sub("log/CommServer.log"));
    const long pid =
        std::strtol(kwtest::ReadTextFile(root.Sub("run/kwhostd.ready")).c_str(), nullptr, 10);
    if (phase == 0 && pid > 0 &&
        log.find("Sweeping the private folders of removals cut short at [") != std::string::npos) {
      if (::rename(cache.c_str(), moved.c_str()) != 0 || ::mkdir(cache.c_str(), 0755) != 0)
        return true;
      PlantStalePartialFile(cache, "atname");
      inTime = kwtest::ReadTextFile(root.Sub("log/CommServer.log")).find(kSweepEnded) ==
               std::string::npos;
      phase = 1;
    } else if (phase == 1 && (!kwtest::PathExists(heldFile) || !kwtest::PathExists(atName))) {
      ::kill(static_cast<pid_t>(pid), SIGTERM);
      sent = Clock::now();
      phase = 2;
    }
    return phase == 2 ? Clock::now() > sent + std::chrono::minutes(1) : Clock::now() > end;
  };
  std::string out, err;
  EXPECT_EQ(KwProcess::Run({HostKit::KwHostdPath()}, opt, &out, &err, nullptr), 0) << out << err;
  ASSERT_EQ(phase, 2) << "no sweep began, or no partial file went: " << out << err;
  if (!inTime) GTEST_SKIP() << "the sweep of the private folders ended before the move";
  EXPECT_FALSE(kwtest::PathExists(heldFile)) << "the stale file of the folder held stays";
  EXPECT_EQ(kwtest::ReadTextFile(atName), "atname") << "the file at the name went";
  EXPECT_NE(out.find("kwhostd: removed 1 stale partial files of receives cut short"),
            std::string::npos)
      << out << err;
}

// The host root's run and log folders (and its registry folder, leading out)
// reached through a link, as its writers and the start-up check reach them: a
// link that stays inside the host root (relative text, or absolute text that
// begins with the root's own path) is followed, the ready file and the log
// lines land in the folder it leads to and go from it at the stop. One that
// leads out is refused at the start with exit status 1 and the line naming
// the folder, before anything serves, and nothing is written behind it.
TEST(HostService, ARunOrLogFolderBehindALinkIsFollowedInsideTheRootAndRefusedOutside) {
  using kwtest::LinkLead;
  const struct {
    const char* folder;
    LinkLead lead;
  } rows[] = {
      {"run", LinkLead::kInsideRelative},
      {"run", LinkLead::kInsideAbsolute},
      {"run", LinkLead::kOut},
      {"log", LinkLead::kInsideRelative},
      {"log", LinkLead::kInsideAbsolute},
      {"log", LinkLead::kOut},
      {"registry", LinkLead::kOut},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.folder) + ": " + kwtest::LinkLeadName(row.lead));
    HostKit kit({{"mh", true}});
    ASSERT_TRUE(kit.ServeFakeMH("mh"));
    const std::string root = kit.Root("mh");
    for (const char* folder : {"run", "log"}) ::mkdir((root + "/" + folder).c_str(), 0755);
    const std::string link = root + "/" + row.folder;
    const std::string behind =
        kwtest::PutBehindLink(root, row.folder, row.lead, kit.Folder() + "/outside");
    ASSERT_FALSE(behind.empty());
    if (row.lead == LinkLead::kOut) {
      const std::vector<std::string> before = kwtest::FilesBelow(behind);
      std::string out, err;
      // A service that serves anyway is stopped after 5 s.
      EXPECT_EQ(RunKwhostd(root, {}, out, err, 5000), 1) << out << err;
      EXPECT_TRUE(kwtest::SaysRefused(err, link)) << "no line refuses [" << link << "]: " << err;
      EXPECT_EQ(out.find("listening"), std::string::npos) << out;
      EXPECT_EQ(kwtest::FilesBelow(behind), before);
      continue;
    }
    std::string out, err;
    bool ready = false;
    EXPECT_EQ(RunUntilReady(root, out, err, ready), 0) << out << err;
    EXPECT_TRUE(ready) << "no ready file: " << out << err;
    if (std::string(row.folder) == "run") {
      EXPECT_FALSE(kwtest::PathExists(behind + "/kwhostd.ready")) << "the ready file stays";
    } else {
      EXPECT_NE(kwtest::ReadTextFile(behind + "/CommServer.log").find("] stopped"),
                std::string::npos)
          << "no log line behind the link";
    }
    EXPECT_FALSE(kwtest::SaysRefused(err, link)) << err;
  }
}

// A time scale the clock cannot take stops the service before it serves:
// the message names the variable, the value and the range, on stderr and in
// the service's log, and the exit code is 1.
TEST(HostService, ATimeScaleOutOfRangeIsRefusedAtTheStart) {
  kwtest::TempHostRoot root;
  ASSERT_EQ(InitStandalone(root.Path()), "");
  std::string out, err;
  const std::string log = root.Path() + "/log/CommServer.log";
  for (const char* bad : {"0", "-1", "1001", "abc", "0.5x", "nan", "1e-400", "", "0x10", " 1"}) {
    SCOPED_TRACE(bad);
    KwProcessOptions opt;
    opt.env = {"KW_HOST_ROOT=" + root.Path(), std::string("KW_TIME_SCALE=") + bad};
    opt.timeoutMs = 20000;  // a service that started anyway is stopped, not waited for
    out.clear();
    err.clear();
    EXPECT_EQ(KwProcess::Run({HostKit::KwHostdPath()}, opt, &out, &err, nullptr), 1) << out;
    const std::string said = "KW_TIME_SCALE=\"" + std::string(bad) +
                             "\" is refused: the scale must be a number above 0 and at most 1000";
    EXPECT_NE(err.find(said), std::string::npos) << err;
    EXPECT_NE(Slurp(log).find(said), std::string::npos) << Slurp(log);
    EXPECT_EQ(out.find("listening"), std::string::npos) << out;
  }
  // --init refuses it too, before it sets anything up.
  kwtest::TempHostRoot other;
  KwProcessOptions opt;
  opt.env = {"KW_HOST_ROOT=" + other.Path(), "KW_TIME_SCALE=2000"};
  opt.timeoutMs = 20000;
  EXPECT_EQ(
      KwProcess::Run({HostKit::KwHostdPath(), "--init", "--library", HostKit::FakeMHLibraryPath()},
                     opt, &out, &err, nullptr),
      1);
  EXPECT_NE(err.find("KW_TIME_SCALE=\"2000\" is refused"), std::string::npos) << err;
  EXPECT_NE(::access((other.Path() + "/hosts.tbl").c_str(), F_OK), 0);
}

// The host table the test names by path, read from its folder reached
// where the path arrives.
bool LoadTable(const std::string& path, kwnet::HostTable& table, std::string& error) {
  kwfolder::Folder folder;
  std::string name;
  const CTqError reached = kwhost::ReachFromOutside(path, kwfolder::kParent, folder, &name);
  if (reached.IsError()) {
    error = reached.AsString();
    return false;
  }
  return table.Load(folder, name, error);
}

// A Mainhost, a cache host and a client set up by kwhostd --init with one
// shared host table, run as services; the Mainhost's inventory request
// reaches the cache host's update library, a client's sync request is
// refused: the cache host knows its peers from the shared table.
TEST(HostService, InitSetsUpAMainhostACacheHostAndAClientSharingOneTable) {
  kwtest::TempHostRoot folder;
  HostKit probe({{"a"}, {"b"}, {"c"}});  // addresses of this process's own, free ports now
  const std::string table = folder.Path() + "/setup/hosts.tbl";
  const std::string lib = HostKit::UpdateLibraryPath();
  struct Host {
    const char* client;
    const char* type;
    std::string address;
    std::string port;
    std::string root;
  };
  std::vector<Host> hosts = {
      {"mh", "mainhost", probe.Entry("a").address, std::to_string(probe.Entry("a").port), ""},
      {"cache1", "cache", probe.Entry("b").address, std::to_string(probe.Entry("b").port), ""},
      {"client1", "client", probe.Entry("c").address, std::to_string(probe.Entry("c").port), ""},
  };
  std::string out, err;
  // A cache host cannot be set up before its Mainhost.
  ASSERT_EQ(RunKwhostd(folder.Path() + "/early",
                       {"--init", "--library", lib, "--hosts", table, "--type", "cache", "--client",
                        "early"},
                       out, err),
            2);
  EXPECT_NE(err.find("has no Mainhost"), std::string::npos) << err;
  for (Host& h : hosts) {
    h.root = folder.Path() + "/" + h.client;
    ASSERT_EQ(RunKwhostd(h.root,
                         {"--init", "--library", lib, "--hosts", table, "--type", h.type,
                          "--client", h.client, "--address", h.address, "--port", h.port},
                         out, err),
              0)
        << out << err;
  }
  // A second host of a taken name or a second Mainhost is refused.
  EXPECT_EQ(RunKwhostd(folder.Path() + "/dup",
                       {"--init", "--library", lib, "--hosts", table, "--type", "client",
                        "--client", "cache1", "--address", "127.0.0.9"},
                       out, err),
            2);
  EXPECT_NE(err.find("another host named cache1"), std::string::npos) << err;
  EXPECT_EQ(RunKwhostd(folder.Path() + "/mh2",
                       {"--init", "--library", lib, "--hosts", table, "--client", "mh2",
                        "--address", "127.0.0.9"},
                       out, err),
            2);
  EXPECT_NE(err.find("already has a Mainhost: mh"), std::string::npos) << err;

  kwnet::HostTable shared;
  std::string error;
  ASSERT_TRUE(LoadTable(table, shared, error)) << error;
  ASSERT_EQ(shared.Hosts().size(), 3u);
  ASSERT_NE(shared.Mainhost(), nullptr);
  EXPECT_EQ(shared.Mainhost()->clientName, "mh");
  for (const Host& h : hosts) {
    SCOPED_TRACE(h.client);
    ::setenv("KW_HOST_ROOT", h.root.c_str(), 1);
    kwnet::HostEntry self;
    ASSERT_TRUE(kwnet::SelfEntry(self, error)) << error;
    EXPECT_EQ(self.clientName, h.client);
    EXPECT_EQ(self.mangledName, std::string(h.client) + "*" + h.client);
    KWPlatformInfo info;
    std::string mainhost, cacheRoot;
    ASSERT_EQ(info.getString("Base", "sMainhostHostName", &mainhost), 1);
    EXPECT_EQ(mainhost, "mh*mh");
    EXPECT_EQ(info.getKWPlatformType(), std::string(h.type) == "mainhost" ? 5 : 4);
    bool hasCache = info.getString("SoftwareCache", "dSoftwareCacheRoot", &cacheRoot) == 1;
    EXPECT_EQ(hasCache, std::string(h.type) != "client");
  }

  // Run the three services.
  // Each service is stopped with SIGTERM from inside its run, while the run
  // waits for it: a process id kept after the run may name another process
  // of the machine by then (a service that could not start ends at once).
  std::vector<std::thread> services;
  std::atomic<bool> stopServices(false);
  for (size_t i = 0; i < hosts.size(); ++i) {
    services.emplace_back([&, i] {
      KwProcessOptions opt;
      opt.env.push_back("KW_HOST_ROOT=" + hosts[i].root);
      int64_t pid = 0;
      bool signalled = false;
      opt.stopWhen = [&]() {
        if (stopServices.load() && !signalled && pid > 0) {
          ::kill(static_cast<pid_t>(pid), SIGTERM);
          signalled = true;
        }
        return false;
      };
      std::string o, e;
      KwProcess::Run({HostKit::KwHostdPath()}, opt, &o, &e, &pid);
    });
  }
  bool ready = true;
  for (const Host& h : hosts) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Slurp(h.root + "/run/kwhostd.ready").empty() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ready = ready && !Slurp(h.root + "/run/kwhostd.ready").empty();
    EXPECT_TRUE(ready) << h.client << " does not serve";
  }
  auto cacheOperation = [&](const std::string& from, int opcode) {
    ::setenv("KW_HOST_ROOT", (folder.Path() + "/" + from).c_str(), 1);
    CKwNetwork s;
    kwsExecuteRemoteDllType keys{};
    std::strcpy(keys.libraryKey, "sLNPATCHUPDATECLIENT");
    std::strcpy(keys.entryKey, "sLPUPDATEPATCHES");
    bool t = false;
    std::unique_ptr<CNMessageBase> answer;
    if (s.Attach_RemoteDLL("cache1*cache1", &keys, nullptr, 30, t).IsError()) return answer;
    UpdatePatches::CacheOpReq request;
    request.setOpJobId(5);
    request.setCacheOpcode(opcode);
    request.setCompleteCacheInfo(1);
    UpdatePatches::RemClientInfo client;
    client.setMangledName("cache1*cache1");
    client.setCachePath(folder.Path() + "/cache1/SoftwareCache");
    request.setRemClientInfo(client);
    if (!s.SendXMLMessage(&request, 0, -1).IsError()) s.ReceiveXMLMessage(answer, 60);
    s.Disconnect(30);
    return answer;
  };
  std::unique_ptr<CNMessageBase> fromMainhost, fromClient;
  if (ready) {
    fromMainhost = cacheOperation("mh", 5);
    // The client may not start a sync of the cache host's cache.
    fromClient = cacheOperation("client1", 6);
  }
  stopServices = true;
  for (std::thread& t : services) t.join();

  ASSERT_TRUE(fromMainhost);
  ASSERT_EQ(fromMainhost->getTagID(), UpdatePatches::CacheOpReq::kTag)
      << fromMainhost->getTagName();
  EXPECT_EQ(fromMainhost->getint64(UpdatePatches::CacheOpReq::kFieldErrorCode), 0)
      << fromMainhost->getstring(UpdatePatches::CacheOpReq::kFieldErrorMessage);
  ASSERT_TRUE(fromClient);
  EXPECT_EQ(fromClient->getTagID(), UpdatePatches::GenericResponse::kTag);
  const std::string refusal =
      fromClient->getstring(UpdatePatches::GenericResponse::kFieldErrorMessage);
  EXPECT_NE(refusal.find("Request refused: the peer is not the Mainhost"), std::string::npos);
  // What crossed the hosts, for whoever runs this test to see it (ctest -V).
  std::printf(
      "[mh*mh] -> [cache1*cache1]: inventory request (cache operation 5), answered "
      "with error code %lld\n[client1*client1] -> [cache1*cache1]: sync request (cache "
      "operation 6), answered \"%s\"\n",
      static_cast<long long>(fromMainhost->getint64(UpdatePatches::CacheOpReq::kFieldErrorCode)),
      refusal.c_str());
}

TEST(HostService, InitRefusesBadArguments) {
  kwtest::TempHostRoot root;
  struct Case {
    std::vector<std::string> args;
    std::string why;
  } cases[] = {
      {{"--init", "--library", "relative.so"}, "absolute path"},
      {{"--init", "--library", "/nonexistent/lib.so"}, "absolute path"},
      {{"--init", "--library", HostKit::FakeMHLibraryPath(), "--address", "10.1.1.1"},
       "--address \"10.1.1.1\" is refused: the address must be one inside 127.0.0.0/8"},
      {{"--bogus"}, "unknown argument"},
      {{"--init", "--library"}, "the option --library needs a value"},
      {{"--init", "--library", HostKit::FakeMHLibraryPath(), "--port"},
       "the option --port needs a value"},
      // The word after an option that takes a value is another option.
      {{"--init", "--library", "--port", "47024"}, "the option --library needs a value"},
      {{"--init", "--library", HostKit::FakeMHLibraryPath(), "--port", "--hosts", "t"},
       "the option --port needs a value"},
      {{"--init"}, "--init needs the option --library <path>"},
      {{"--init", "--port", "47024"}, "--init needs the option --library <path>"},
      {{"--init", "--library", HostKit::FakeMHLibraryPath(), "--type", "router"},
       "--type \"router\" is refused: unknown host type (mainhost, cache or client)"},
      {{"--init", "--library", HostKit::FakeMHLibraryPath(), "--type", "client"}, "--hosts"},
      // The options of --init set nothing up without it.
      {{"--port", "47024"}, "the option --port is an option of --init"},
      {{"--library", HostKit::FakeMHLibraryPath()}, "the option --library is an option of --init"},
      // Leading zeros are decimal digits: the value above the range is refused.
      {{"--init", "--library", HostKit::FakeMHLibraryPath(), "--port", "000065536"},
       "--port \"000065536\" is refused"},
  };
  std::vector<Case> names;
  const std::string allowed =
      " is 1 to 127 characters, each an ASCII letter, a digit, \".\", \"-\", \"_\" or \"@\" "
      "(\"*\" joins the host and client names";
  for (const std::string option : {"--client", "--host"}) {
    const std::string what = option == "--client" ? "a client name" : "a host name";
    // An empty value is refused as for --library, not taken as the machine's
    // name; "*" parts the mangled name "<host>*<client>".
    for (const std::string& name :
         {std::string("bad name"), std::string(128, 'a'), std::string("a/b"), std::string("a:b"),
          std::string("caf\xc3\xa9"), std::string("a*b")}) {
      names.push_back({{"--init", "--library", HostKit::FakeMHLibraryPath(), option, name},
                       option + " \"" + name + "\" is refused: " + what + allowed});
    }
    names.push_back({{"--init", "--library", HostKit::FakeMHLibraryPath(), option, ""},
                     "the option " + option + " needs a value"});
  }
  names.push_back({{"--init", "--library", ""}, "the option --library needs a value"});
  // A port is 1 to 65535 in decimal digits: the refusal names the option and
  // the range.
  for (const std::string port : {"0", "70000", "0x10", " 1", "+80", "1e3", "065536"})
    names.push_back({{"--init", "--library", HostKit::FakeMHLibraryPath(), "--port", port},
                     "kwhostd: --port \"" + port +
                         "\" is refused: a port is a whole number from 1 to 65535 in decimal "
                         "digits\n"});
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), names.begin(), names.end());
  for (const Case& c : all) {
    std::vector<std::string> argv{HostKit::KwHostdPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out, err;
    EXPECT_EQ(kwtest::System(argv, &out, &err, 60), 2) << c.why;
    EXPECT_NE(err.find(c.why), std::string::npos) << err;
  }
  EXPECT_NE(::access(kwnet::HostTablePath().c_str(), F_OK), 0) << "nothing was set up";
  // Without a host table the service does not start.
  std::string out, err;
  EXPECT_EQ(kwtest::System({HostKit::KwHostdPath()}, &out, &err, 60), 1);
  EXPECT_NE(err.find("hosts.tbl"), std::string::npos) << err;
}

// An entry value of the libraries' section (a symbol) that none of its
// libraries holds would refuse every attach to it: a misspelt value, or a
// library that loads without the entry, refuses the start, naming the
// value, the entry and the libraries, and what to do (on stderr and in the
// service's log). Mended, the service starts.
TEST(HostService, AnEntryThatNoLibraryHoldsIsRefusedAtTheStart) {
  HostKit kit({{"mh", true}});
  const std::string values = kit.Root("mh") + "/registry/Instance001/CommServer/Libraries/.values";
  const std::string fake = HostKit::FakeMHLibraryPath();
  const std::string setup = std::string(KW_TEST_BINARY_DIR) + "/tests/unixsetup/libKwUnixSetup.so";
  const struct {
    std::string values;
    std::string said;  // "" : the service starts
  } cases[] = {
      {"s sLNPATCHUPDATESERVER=" + fake + "\ns sLPREMOTEUPDATEMSGHANDLER=FakeMHEntri\n",
       "the entry [FakeMHEntri] of registry value "
       "CommServer/Libraries/sLPREMOTEUPDATEMSGHANDLER is in none of the libraries the section "
       "names ([" +
           fake + "] (sLNPATCHUPDATESERVER))"},
      {"s sLNPATCHUPDATECLIENT=" + setup + "\ns sLPUPDATEPATCHES=LocalSPDataReqHandler\n",
       "the entry [LocalSPDataReqHandler] of registry value CommServer/Libraries/sLPUPDATEPATCHES "
       "is in none of the libraries the section names ([" +
           setup + "] (sLNPATCHUPDATECLIENT))"},
      {"s sLNPATCHUPDATESERVER=" + fake + "\ns sLPREMOTEUPDATEMSGHANDLER=FakeMHEntry\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    std::filesystem::create_directories(kit.Root("mh") +
                                        "/registry/Instance001/CommServer/Libraries");
    ASSERT_TRUE(kwtest::WriteTextFile(values, c.values));
    if (c.said.empty()) {
      std::string error;
      ASSERT_TRUE(kit.Start("mh", &error)) << error;
      ASSERT_TRUE(kit.Stop("mh"));
      continue;
    }
    const std::string output = StartRefused(kit, c.said);
    EXPECT_NE(output.find(c.said + ": set the value to the name of an entry of its library (in " +
                          values +
                          "), or its library value to the absolute path of a library "
                          "that holds it\n"),
              std::string::npos)
        << output;
    EXPECT_NE(::access((kit.Root("mh") + "/run/kwhostd.ready").c_str(), F_OK), 0);
  }
}

// The UNIX setup library of the install home is loaded at the start as a
// UNIX first install loads it: a file there that lacks the entry, or that
// does not load, refuses the start with a line that names it and what to do
// (on stderr and in the service's log); the platform's library, or none,
// lets the service start.
TEST(HostService, ASetupLibraryWithoutItsEntryIsRefusedAtTheStart) {
  HostKit kit({{"mh", true}});
  ASSERT_TRUE(kit.ServeFakeMH("mh"));
  const std::string setup = kit.Root("mh") + "/install/lib/libKwUnixSetup.so";
  std::filesystem::create_directories(kit.Root("mh") + "/install/lib");
  const std::string named = "the UNIX setup library [" + setup + "]";
  const std::string mend =
      ": put the platform's setup library there, or remove the file (a UNIX first install then "
      "fails until one is there)";
  const struct {
    std::string from;  // a library to copy there, or "" for a file that is none
    std::string said;
  } cases[] = {
      {HostKit::FakeMHLibraryPath(), named + " has no entry [KwPushInstall] (" + setup +
                                         ": undefined symbol: KwPushInstall)" + mend},
      {"", named + " does not load (" + setup + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    ::unlink(setup.c_str());
    if (c.from.empty())
      ASSERT_TRUE(kwtest::WriteTextFile(setup, "not a shared object"));
    else
      std::filesystem::copy_file(c.from, setup);
    StartRefused(kit, c.said);
  }
  for (const bool present : {true, false}) {
    ::unlink(setup.c_str());
    if (present)
      std::filesystem::copy_file(
          std::string(KW_TEST_BINARY_DIR) + "/tests/unixsetup/libKwUnixSetup.so", setup);
    std::string error;
    ASSERT_TRUE(kit.Start("mh", &error)) << error;
    ASSERT_TRUE(kit.Stop("mh"));
  }
}

// The client names of a host table and where each listens.
std::string TableLines(const std::string& table) {
  kwnet::HostTable loaded;
  std::string error;
  if (!LoadTable(table, loaded, error)) return "unreadable: " + error;
  std::string lines;
  for (const kwnet::HostEntry& e : loaded.Hosts())
    lines += e.clientName + " " + e.address + ":" + std::to_string(e.port) + "\n";
  return lines;
}

// The arguments of a host's set-up that joins the shared table: as host
// name of probe it listens where that entry says.
std::vector<std::string> JoinArgs(const HostKit& probe, const std::string& table, const char* type,
                                  const char* client, const char* name) {
  return {"--init",
          "--library",
          HostKit::UpdateLibraryPath(),
          "--hosts",
          table,
          "--type",
          type,
          "--client",
          client,
          "--address",
          probe.Entry(name).address,
          "--port",
          std::to_string(probe.Entry(name).port)};
}

// A cache host whose set-up fails leaves no line in the shared table: the
// other hosts never know its address, and a retry with a corrected address
// is not refused. Two failures: the helper program is missing (before the
// table is written), and the host root cannot take the link to the table
// (after: the line is taken out again).
TEST(HostService, ASetUpThatFailsLeavesNoLineInTheSharedTable) {
  kwtest::TempHostRoot folder;
  ASSERT_EQ(::chmod(folder.Path().c_str(), 0755), 0);
  HostKit probe({{"a"}, {"b"}, {"c"}});
  const std::string table = folder.Path() + "/setup/hosts.tbl";
  auto endpoint = [&](const char* name) {
    return std::make_pair(probe.Entry(name).address, std::to_string(probe.Entry(name).port));
  };
  auto initArgs = [&](const char* type, const char* client, const char* name) {
    return JoinArgs(probe, table, type, client, name);
  };
  std::string out, err;
  ASSERT_EQ(RunKwhostd(folder.Path() + "/mh", initArgs("mainhost", "mh", "a"), out, err), 0)
      << out << err;
  const std::string mhLine = "mh " + endpoint("a").first + ":" + endpoint("a").second + "\n";

  // kwhostd without the helper program beside it.
  const std::string lonely = folder.Path() + "/bin/kwhostd";
  std::filesystem::create_directories(folder.Path() + "/bin");
  std::filesystem::copy_file(HostKit::KwHostdPath(), lonely);
  ASSERT_EQ(::chmod(lonely.c_str(), 0755), 0);
  const std::string cacheRoot = folder.Path() + "/cache1";
  KwProcessOptions opt;
  opt.env.push_back("KW_HOST_ROOT=" + cacheRoot);
  std::vector<std::string> argv{lonely};
  for (const std::string& a : initArgs("cache", "cache1", "b")) argv.push_back(a);
  ASSERT_EQ(KwProcess::Run(argv, opt, &out, &err), 1) << out << err;
  EXPECT_NE(err.find("cannot place the helper program"), std::string::npos) << err;
  EXPECT_EQ(TableLines(table), mhLine);

  // The retry, with the address corrected, in the same host root.
  ASSERT_EQ(RunKwhostd(cacheRoot, initArgs("cache", "cache1", "c"), out, err), 0) << out << err;
  EXPECT_EQ(TableLines(table),
            mhLine + "cache1 " + endpoint("c").first + ":" + endpoint("c").second + "\n");

  // A client whose host root is all there but for the link to the table:
  // the user running the set-up owns every folder but the root itself.
  const std::string clientRoot = folder.Path() + "/client1";
  for (const char* sub : {"registry", "SoftwareCache", "log", "install/Base"})
    std::filesystem::create_directories(clientRoot + "/" + sub);
  ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(folder.Path() + "/setup"));
  ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(clientRoot));
  ASSERT_EQ(::chmod(clientRoot.c_str(), 0555), 0);
  const std::string tableBefore = TableLines(table);
  std::string failures = kwtest::RunUnprivileged([&]() -> std::string {
    std::string o, e;
    int rc = RunKwhostd(clientRoot, initArgs("client", "client1", "b"), o, e);
    if (rc != 1 || e.find("cannot link the host table") == std::string::npos)
      return "exit " + std::to_string(rc) + ": " + o + e;
    return "";
  });
  EXPECT_EQ(failures, "");
  EXPECT_EQ(TableLines(table), tableBefore);
  ASSERT_EQ(::chmod(clientRoot.c_str(), 0755), 0);
}

// The shared host table (--hosts) and its lock are reached from the folder
// the option names, held where the option arrives: a table, or a lock, that
// is a link leading out of that folder is refused, "the host table is not
// usable" with the refusal's line (exit code 2) or "cannot lock the host
// table" (exit code 1). Nothing is set up, and the table and the file the
// links lead to stay as they were.
TEST(HostService, InitRefusesASharedTableOrLockThatLeadsOutOfItsFolder) {
  kwtest::TempHostRoot folder;
  kwtest::TempFolder outside("kw-hosts-outside");
  HostKit probe({{"a"}, {"b"}});
  auto initArgs = [&](const std::string& table, const char* type, const char* client,
                      const char* name) { return JoinArgs(probe, table, type, client, name); };
  std::string out, err;
  // A Mainhost of a table outside, set up as any.
  const std::string real = outside.Sub("hosts.tbl");
  ASSERT_EQ(RunKwhostd(folder.Sub("mh"), initArgs(real, "mainhost", "mh", "a"), out, err), 0)
      << out << err;
  const std::string tableBefore = kwtest::ReadTextFile(real);
  ASSERT_FALSE(tableBefore.empty());
  struct Case {
    const char* what;
    const char* linked;  // the name in the shared folder that is a link leading out
    const char* target;  // where it leads, in the outside folder
    int status;
    const char* said;
  };
  const Case cases[] = {
      {"the table", "hosts.tbl", "hosts.tbl", 2, "kwhostd: the host table is not usable: "},
      {"its lock", "hosts.tbl.lock", "lock", 1, "kwhostd: cannot lock the host table "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string shared = folder.Sub("setup" + std::to_string(n));
    const std::string root = folder.Sub("client" + std::to_string(n++));
    ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(outside.Sub(c.target).c_str(), (shared + "/" + c.linked).c_str()), 0);
    EXPECT_EQ(RunKwhostd(root, initArgs(shared + "/hosts.tbl", "client", "client1", "b"), out, err),
              c.status)
        << out << err;
    EXPECT_EQ(err.rfind(c.said, 0), 0u) << err;
    if (c.status == 2) {
      EXPECT_NE(err.find("Refusing link ["), std::string::npos) << err;
    }
    EXPECT_EQ(kwtest::ReadTextFile(real), tableBefore);
    EXPECT_NE(::access(outside.Sub("lock").c_str(), F_OK), 0) << "no lock made outside";
    EXPECT_NE(::access((root + "/hosts.tbl").c_str(), F_OK), 0) << "nothing was set up";
  }
}

// A user who cannot write the host root gets a refusal that names the folder
// and what to do, before anything serves: no ready file, nothing listening.
TEST(HostService, AHostRootTheServiceCannotWriteIsRefused) {
  kwtest::TempHostRoot root;
  ASSERT_EQ(::chmod(root.Path().c_str(), 0755), 0);
  ASSERT_EQ(InitStandalone(root.Path()), "");
  std::string failures = kwtest::RunUnprivileged([&]() -> std::string {
    std::string o, e;
    // A service that serves anyway is stopped after 20 s.
    int rc = RunKwhostd(root.Path(), {}, o, e, 20000);
    std::string failures;
    KW_CHILD_CHECK(failures, rc == 1);
    KW_CHILD_CHECK(
        failures, e.find("cannot write " + root.Path() + " of the host root") != std::string::npos);
    KW_CHILD_CHECK(failures,
                   e.find("start kwhostd as the user who owns it (root)") != std::string::npos);
    KW_CHILD_CHECK(failures, e.find("KW_HOST_ROOT") != std::string::npos);
    if (!failures.empty()) failures += "exit " + std::to_string(rc) + ": " + o + e;
    return failures;
  });
  EXPECT_EQ(failures, "");
  EXPECT_NE(::access((root.Path() + "/run/kwhostd.ready").c_str(), F_OK), 0);
  EXPECT_EQ(Slurp(root.Path() + "/log/CommServer.log"), "");
}

// A log file already in the log folder that the service could not append to
// would lose every line: refused as an unwritable folder is, naming the file
// and its owner and the advice that mends it, before anything serves; the
// file is left as it was.
TEST(HostService, ALogFileTheServiceCannotWriteIsRefused) {
  kwtest::TempHostRoot root;
  ASSERT_EQ(::chmod(root.Path().c_str(), 0755), 0);
  ASSERT_EQ(InitStandalone(root.Path()), "");
  const std::string log = root.Path() + "/log/CommServer.log";
  ASSERT_TRUE(kwtest::WriteTextFile(log, "an earlier line\n"));
  ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
  ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(root.Path()));
  ASSERT_EQ(::lchown(log.c_str(), 0, 0), 0);  // the log file alone stays root's
  std::string failures = kwtest::RunUnprivileged([&]() -> std::string {
    std::string o, e;
    // A service that serves anyway is stopped after 20 s.
    int rc = RunKwhostd(root.Path(), {}, o, e, 20000);
    std::string failures;
    KW_CHILD_CHECK(failures, rc == 1);
    // It says to remove the file or give it back, not to run as its owner.
    const std::string user = ::getpwuid(::geteuid())->pw_name;
    KW_CHILD_CHECK(
        failures, e.find("kwhostd: cannot write the log file " + log +
                         " (Permission denied; its owner is root): remove it (rm " + log +
                         ") or give it to the user " + user + " who starts kwhostd (chown " + user +
                         " " + log + "), or set KW_HOST_ROOT") != std::string::npos);
    KW_CHILD_CHECK(failures, e.find("start kwhostd as") == std::string::npos);
    KW_CHILD_CHECK(failures, o.find("listening") == std::string::npos);
    if (!failures.empty()) failures += "exit " + std::to_string(rc) + ": " + o + e;
    return failures;
  });
  EXPECT_EQ(failures, "");
  EXPECT_NE(::access((root.Path() + "/run/kwhostd.ready").c_str(), F_OK), 0);
  EXPECT_EQ(Slurp(log), "an earlier line\n");

  // A folder where a log file belongs: no one can append to it.
  ASSERT_EQ(::unlink(log.c_str()), 0);
  const std::string events = root.Path() + "/log/Events.log";
  ASSERT_EQ(::mkdir(events.c_str(), 0755), 0);
  KwProcessOptions opt;
  opt.env.push_back("KW_HOST_ROOT=" + root.Path());
  opt.timeoutMs = 20000;
  std::string out, err;
  EXPECT_EQ(KwProcess::Run({HostKit::KwHostdPath()}, opt, &out, &err), 1) << out << err;
  EXPECT_NE(err.find(events + " of the host root is not a file"), std::string::npos) << err;
  EXPECT_EQ(out.find("listening"), std::string::npos) << out;

  // A log file marked immutable: neither rm nor chown mends it, and the
  // refusal does not offer them; it says what does.
  ASSERT_EQ(::rmdir(events.c_str()), 0);
  ASSERT_TRUE(kwtest::WriteTextFile(log, "an earlier line\n"));
  kwio::KwFd file(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
  int flags = 0;
  ASSERT_TRUE(file && ::ioctl(file.get(), FS_IOC_GETFLAGS, &flags) == 0) << std::strerror(errno);
  const int plain = flags;
  flags |= FS_IMMUTABLE_FL;
  if (::ioctl(file.get(), FS_IOC_SETFLAGS, &flags) != 0)
    GTEST_SKIP() << "this file system cannot mark a file immutable: " << std::strerror(errno);
  EXPECT_EQ(KwProcess::Run({HostKit::KwHostdPath()}, opt, &out, &err), 1) << out << err;
  ::ioctl(file.get(), FS_IOC_SETFLAGS, &plain);
  EXPECT_EQ(err, "kwhostd: cannot write the log file " + log +
                     " (Operation not permitted): it is marked immutable (lsattr " + log +
                     " shows it): clear the mark as root (chattr -i " + log +
                     "), or set KW_HOST_ROOT to another host root\n");
  EXPECT_EQ(out.find("listening"), std::string::npos) << out;
}

// A software-cache root that is relative, missing or a file is named in one
// warning at the start, on stderr and in the service's log; the service
// serves. A folder, or no root at all (a client), gives none.
TEST(HostService, ASoftwareCacheRootThatIsNoFolderIsWarnedOfAtTheStart) {
  HostKit kit({{"mh", true}});
  ASSERT_TRUE(kit.ServeFakeMH("mh"));
  const std::string file = kit.Root("mh") + "/cache-file";
  ASSERT_TRUE(kwtest::WriteTextFile(file, "x"));
  ASSERT_EQ(::mkdir((kit.Root("mh") + "/cache").c_str(), 0755), 0);
  struct Case {
    std::string root;   // "" for none
    const char* fault;  // "" for no warning
  } cases[] = {
      {"", ""},
      {kit.Root("mh") + "/cache", ""},
      {"SoftwareCache", "is not an absolute path"},
      {kit.Root("mh") + "/missing", "does not exist"},
      {file, "is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    if (!c.root.empty()) {
      ASSERT_TRUE(kit.SetString("mh", "SoftwareCache", "dSoftwareCacheRoot", c.root));
    }
    const size_t logBefore = kit.ServiceLog("mh").size();
    const size_t outputBefore = kit.ServiceOutput("mh").size();
    std::string error;
    ASSERT_TRUE(kit.Start("mh", &error)) << error;
    ASSERT_TRUE(kit.Stop("mh"));
    const std::string output = kit.ServiceOutput("mh").substr(outputBefore);
    const std::string log = kit.ServiceLog("mh").substr(logBefore);
    if (*c.fault == '\0') {
      EXPECT_EQ(output.find("software-cache root"), std::string::npos) << output;
      EXPECT_EQ(log.find("software-cache root"), std::string::npos) << log;
      continue;
    }
    const std::string said = "the software-cache root [" + c.root +
                             "] (registry SoftwareCache/dSoftwareCacheRoot) " + c.fault;
    const size_t first = output.find("kwhostd: warning: " + said);
    EXPECT_NE(first, std::string::npos) << output;
    // It says what to do.
    EXPECT_NE(output.find(said +
                          ": the requests on the software cache will fail; make that folder, or "
                          "set the value to the absolute path of a folder (in " +
                          kit.Root("mh") +
                          "/registry/Instance001/SoftwareCache/.values) and start kwhostd again"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("software-cache root", first + said.size()), std::string::npos) << output;
    EXPECT_NE(log.find("L0 [CommServer] Warning: " + said), std::string::npos) << log;
    EXPECT_NE(output.find("listening"), std::string::npos) << output;
  }
}

// The check at the start sums up on stderr what it replaced and what it did
// not read, in one line that names the log: each kind said apart (a value
// out of its range, a value that is no number, a line not read), and only
// when there is one; nothing at all when the registry is sound.
TEST(HostService, TheStartSumsUpTheSettingsItReplacedByKind) {
  HostKit kit({{"mh", true}});
  ASSERT_TRUE(kit.ServeFakeMH("mh"));
  const std::string registry = kit.Root("mh") + "/registry/Instance001/";
  const std::string tail = ": each is named in " + kit.Root("mh") + "/log/CommServer.log";
  struct Case {
    const char* commServer;   // lines of CommServer/.values
    const char* updateFlags;  // lines of UpdateFlags/.values
    const char* said;         // "" for no summary
  } cases[] = {
      {"n nMaxSessionsPerPeer=8\n", "n nThreadPoolSizeCheck=4\n", ""},
      {"n nMaxSessionsPerPeer=999\n", "", "1 setting of the registry replaced (out of its range)"},
      {"n nMaxSessionsPerPeer=999\n", "n nThreadPoolSizeCheck=0\n",
       "2 settings of the registry replaced (out of their range)"},
      {"", "n nThreadPoolSizeCheck=four\n", "1 setting of the registry replaced (not a number)"},
      {"n nMaxSessionsPerPeer=1.5\n", "n nDownloadLowSpeedLimit= 5\n",
       "2 settings of the registry replaced (not a number)"},
      {"nMaxSessionsPerPeer=2\n", "", "1 line of the registry's value files not read"},
      {"n nMaxSessionsPerPeer=999\nnMaxSessionsPerPeer=2\n", "",
       "1 setting of the registry replaced (out of its range) and 1 line of its value files not "
       "read"},
      {"n nMaxSessionsPerPeer=x\nnMaxSessionsPerPeer=2\nx sOther=1\n", "",
       "1 setting of the registry replaced (not a number) and 2 lines of its value files not "
       "read"},
      {"n nMaxSessionsPerPeer=999\nnMaxSessionsPerPeer=2\n",
       "n nThreadPoolSizeCheck=65\nn nDownloadLowSpeedLimit=many\n",
       "2 settings of the registry replaced (out of their range), 1 replaced (not a number) and "
       "1 line of its value files not read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.commServer) + c.updateFlags);
    ASSERT_TRUE(kwtest::WriteTextFile(registry + "CommServer/.values", c.commServer));
    ASSERT_TRUE(kwtest::WriteTextFile(registry + "UpdateFlags/.values", c.updateFlags));
    const size_t outputBefore = kit.ServiceOutput("mh").size();
    std::string error;
    ASSERT_TRUE(kit.Start("mh", &error)) << error;
    ASSERT_TRUE(kit.Stop("mh"));
    const std::string output = kit.ServiceOutput("mh").substr(outputBefore);
    std::vector<std::string> summaries;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
      if (line.size() > tail.size() &&
          line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
        summaries.push_back(line);
    if (*c.said == '\0') {
      EXPECT_TRUE(summaries.empty()) << output;
      EXPECT_EQ(output.find("not read"), std::string::npos) << output;
    } else {
      EXPECT_EQ(summaries, std::vector<std::string>{"kwhostd: " + std::string(c.said) + tail})
          << output;
    }
    EXPECT_NE(output.find("listening"), std::string::npos) << output;
  }
}

// A top folder of the software cache that is a link leading out of it is
// refused by every request that reaches it: the start says so, one warning
// for each such folder with the refusal line and its advice, on stderr and in
// the service's log, and the service serves. A top folder behind a link that
// stays inside the cache, or a folder, gives none.
TEST(HostService, ACacheTopFolderLinkedOutOfTheCacheIsWarnedOfAtTheStart) {
  HostKit kit({{"mh", true}});
  ASSERT_TRUE(kit.ServeFakeMH("mh"));
  const std::string cache = kit.Root("mh") + "/cache";
  const std::string outside = kit.Root("mh") + "/elsewhere";
  for (const char* top : {"KWMedia", "KWUpdates", "KWPackages"})
    std::filesystem::create_directories(cache + "/" + top + "/11.0.0");
  ASSERT_TRUE(kit.SetString("mh", "SoftwareCache", "dSoftwareCacheRoot", cache));
  ASSERT_FALSE(kwtest::PutBehindLink(cache, "KWMedia", kwtest::LinkLead::kOut, outside).empty());
  ASSERT_FALSE(kwtest::PutBehindLink(cache, "KWUpdates", kwtest::LinkLead::kInsideAbsolute, outside)
                   .empty());
  std::string error;
  ASSERT_TRUE(kit.Start("mh", &error)) << error;
  ASSERT_TRUE(kit.Stop("mh"));
  const std::string output = kit.ServiceOutput("mh");
  const std::string log = kit.ServiceLog("mh");
  for (const char* top : {"KWMedia", "KWUpdates", "KWPackages"}) {
    SCOPED_TRACE(top);
    const std::string link = cache + "/" + top;
    const bool out = std::string(top) == "KWMedia";
    EXPECT_EQ(kwtest::SaysRefused(output, link), out) << output;
    EXPECT_EQ(kwtest::SaysRefused(log, link), out) << log;
    const std::string warned = "kwhostd: warning: " + kwtest::RefusalOf(link);
    const size_t first = output.find(warned);
    if (out) {
      EXPECT_EQ(output.find(warned, first + 1), std::string::npos) << output;
    }
  }
  // The refusal's advice, in the one line.
  EXPECT_NE(output.find("bind-mount"), std::string::npos) << output;
  EXPECT_NE(log.find("L0 [CommServer] Warning: " + kwtest::RefusalOf(cache + "/KWMedia")),
            std::string::npos)
      << log;
  EXPECT_NE(output.find("listening"), std::string::npos) << output;
}

// Every numeric setting out of its range is said once in the service's own
// log at its start, whichever section holds it: the detail level and the
// rotation size too, which the log writer reads for itself while the check
// writes its lines; so is a line of a value file that is not read (a number
// spoilt by a blank after "=" only by its setting's line). No such line goes
// to the default log. The terminal gets one line that counts them and names
// the log; a registry without any gets none.
TEST(HostService, EveryBadNumericSettingIsSaidOnceInTheServiceLogAtTheStart) {
  HostKit kit({{"mh", true}});
  ASSERT_TRUE(kit.ServeFakeMH("mh"));
  std::string error;
  ASSERT_TRUE(kit.Start("mh", &error)) << error;
  ASSERT_TRUE(kit.Stop("mh"));
  EXPECT_EQ(kit.ServiceOutput("mh").find("of the registry"), std::string::npos)
      << kit.ServiceOutput("mh");
  const size_t outputBefore = kit.ServiceOutput("mh").size();
  const std::string registry = kit.Root("mh") + "/registry/Instance001/";
  struct Case {
    const char* section;
    const char* values;  // the section's .values
    std::vector<std::string> said;
  } cases[] = {
      {"EventManager",
       "n nDebugLevel=abc\nn nLogFileMaxKB=99999999\n",
       {"Setting [EventManager/nDebugLevel] is [abc], not a whole number from 0 to 1000: using 1",
        "Setting [EventManager/nLogFileMaxKB] is [99999999], above the range 1 to 4194304: "
        "using 4194304"}},
      {"CommServer",
       "n nMaxSessionsPerPeer=0\nnMaxSessionsPerPeer=2\n",
       {"Setting [CommServer/nMaxSessionsPerPeer] is [0], not a whole number from 1 to 248: "
        "using 16",
        "Registry file [" + registry +
            "CommServer/.values] line 2 is not understood and not read: [nMaxSessionsPerPeer=2]"}},
      {"UpdateFlags",
       "n nThreadPoolSizeCheck=many\nn nDownloadLowSpeedLimit= 5\n",
       {"Setting [UpdateFlags/nThreadPoolSizeCheck] is [many], not a whole number from 1 to 64: "
        "using 5",
        "Setting [UpdateFlags/nDownloadLowSpeedLimit] is [ 5], not a whole number from 0 to "
        "2147483647: using 20480"}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::mkdir((registry + c.section).c_str(), 0755) == 0 || errno == EEXIST, true);
    ASSERT_TRUE(kwtest::WriteTextFile(registry + c.section + "/.values", c.values));
  }
  ASSERT_TRUE(kit.Start("mh", &error)) << error;
  ASSERT_TRUE(kit.Stop("mh"));
  const std::string log = kit.ServiceLog("mh");
  // The one line not understood is CommServer's.
  EXPECT_EQ(log.find("not understood", log.find("not understood") + 1), std::string::npos) << log;
  EXPECT_NE(
      kit.ServiceOutput("mh")
          .substr(outputBefore)
          .find("kwhostd: 2 settings of the registry replaced (out of their range), 3 replaced "
                "(not a number) and 1 line of its value files not read: each is named in " +
                kit.Root("mh") + "/log/CommServer.log\n"),
      std::string::npos)
      << kit.ServiceOutput("mh");
  for (const Case& c : cases) {
    for (const std::string& said : c.said) {
      SCOPED_TRACE(said);
      const size_t first = log.find("L0 [Settings] " + said);
      EXPECT_NE(first, std::string::npos) << log;
      EXPECT_EQ(log.find(said, first + said.size()), std::string::npos) << log;
    }
  }
  EXPECT_EQ(Slurp(kit.Root("mh") + "/log/AutoInstall.log").find("Setting ["), std::string::npos)
      << Slurp(kit.Root("mh") + "/log/AutoInstall.log");
}

// A KW_HOST_ROOT that is set but not an absolute path (an empty one too)
// would put a host root wherever kwhostd is started: refused before
// anything is set up or served, naming the variable and its value.
TEST(HostService, ARelativeOrEmptyHostRootIsRefused) {
  kwtest::TempFolder work;
  struct Case {
    const char* root;
    bool init;
  } cases[] = {{"rel2", true}, {"rel2", false}, {"", true}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + (c.init ? " --init" : " serve"));
    KwProcessOptions opt;
    opt.env = {std::string("KW_HOST_ROOT=") + c.root, "HOME=" + work.Sub("home")};
    opt.workDir = work.Path();
    opt.timeoutMs = 20000;  // a service that serves anyway is stopped here
    std::vector<std::string> argv{HostKit::KwHostdPath()};
    if (c.init) argv.insert(argv.end(), {"--init", "--library", HostKit::FakeMHLibraryPath()});
    std::string out, err;
    EXPECT_EQ(KwProcess::Run(argv, opt, &out, &err, nullptr), 1) << out << err;
    EXPECT_NE(err.find("KW_HOST_ROOT=\"" + std::string(c.root) +
                       "\" is refused: the host root must be an absolute path"),
              std::string::npos)
        << err;
    EXPECT_EQ(out.find("set up host root"), std::string::npos) << out;
    EXPECT_EQ(out.find("listening"), std::string::npos) << out;
    EXPECT_EQ(ListFolder(work.Path()), std::vector<std::string>{}) << "nothing made";
  }
}

// Only a service that listened says in its log that it stopped: a start on a
// host root never set up writes nothing there, and a second service of a
// host root whose address the first one holds leaves the first one's log
// alone (and is told which process serves the host root).
TEST(HostService, AStartThatFailsWritesNoStoppedLine) {
  kwtest::TempHostRoot fresh;
  std::string out, err;
  EXPECT_EQ(RunKwhostd(fresh.Path(), {}, out, err), 1);
  // One line, which says what to do.
  EXPECT_EQ(err, "kwhostd: cannot serve host root " + fresh.Path() +
                     ": this host root is not set up: run kwhostd --init first (it has no host "
                     "table " +
                     fresh.Path() + "/hosts.tbl)\n");
  EXPECT_EQ(ListFolder(fresh.Path()), std::vector<std::string>{});
  // Nor does a refused time scale, said in the log of a host root set up.
  KwProcessOptions scaled;
  scaled.env = {"KW_HOST_ROOT=" + fresh.Path(), "KW_TIME_SCALE=0"};
  scaled.timeoutMs = 20000;
  EXPECT_EQ(KwProcess::Run({HostKit::KwHostdPath()}, scaled, &out, &err, nullptr), 1) << out;
  EXPECT_NE(err.find("KW_TIME_SCALE=\"0\" is refused"), std::string::npos) << err;
  EXPECT_EQ(ListFolder(fresh.Path()), std::vector<std::string>{});

  HostKit kit({{"mh", true}});
  ASSERT_TRUE(kit.ServeFakeMH("mh"));
  std::string error;
  ASSERT_TRUE(kit.Start("mh", &error)) << error;
  KwProcessOptions opt;
  opt.env = {"KW_HOST_ROOT=" + kit.Root("mh")};
  opt.timeoutMs = 20000;
  EXPECT_EQ(KwProcess::Run({HostKit::KwHostdPath()}, opt, &out, &err, nullptr), 1) << out;
  EXPECT_NE(err.find("Address already in use"), std::string::npos) << err;
  // It names the process that serves the host root, as its ready file does.
  const std::string listen = kit.Entry("mh").address + ":" + std::to_string(kit.Entry("mh").port);
  const std::string pid = std::to_string(kit.Pid("mh"));
  EXPECT_NE(err.find("kwhostd: host root " + kit.Root("mh") + " is served already by process " +
                     pid + " on " + listen + " (its ready file " + kit.Root("mh") +
                     "/run/kwhostd.ready): stop it (kill " + pid + ")"),
            std::string::npos)
      << err;
  EXPECT_EQ(kit.ServiceLog("mh").find("stopped"), std::string::npos) << kit.ServiceLog("mh");
  ASSERT_TRUE(kit.Stop("mh"));
  const std::string log = kit.ServiceLog("mh");
  const size_t stopped = log.find("] stopped");
  EXPECT_NE(stopped, std::string::npos) << log;
  EXPECT_EQ(log.find("] stopped", stopped + 1), std::string::npos) << log;
}

// One rule for the variables README lists: set but empty is refused, and
// a number is decimal digits; the scripts refuse either before they do
// anything else, naming the variable, exit code 2; so does scripts/main.sh
// an address and port that a service holds. The scripts run from a
// copy in a folder of their own, where a script that went on finds nothing
// to build.
TEST(HostService, TheScriptsRefuseAnEmptyOrNonDecimalVariable) {
  // The compiler names this file from the build folder it runs in.
  std::string source = __FILE__;
  if (source[0] != '/') source = std::string(KW_TEST_BINARY_DIR) + "/" + source;
  source = source.substr(0, source.rfind("/tests/platform/"));
  ASSERT_FALSE(Slurp(source + "/scripts/main.sh").empty()) << source;
  kwtest::TempFolder copy;
  ASSERT_EQ(::mkdir(copy.Sub("scripts").c_str(), 0755), 0);
  for (const char* script : {"main.sh", "test.sh"})
    ASSERT_TRUE(kwtest::WriteTextFile(copy.Sub(std::string("scripts/") + script),
                                      Slurp(source + "/scripts/" + script)));
  const std::string empty =
      "\" is refused: it is set but empty; give it a value, or unset it for "
      "its default (see README)\n";
  const std::string jobs = "\" is not a whole number from 1 to 9999\n";
  const std::string port =
      "\" is refused: a port is a whole number from 1 to 65535 in decimal digits\n";
  const std::string scale =
      "\" is not a number above 0 and at most 1000 in decimal digits (such as 0.001)\n";
  const struct {
    const char* script;
    const char* variable;
    const char* value;
    std::string said;  // after <variable>="<value>
  } cases[] = {
      {"main.sh", "KW_JOBS", "", empty},           {"main.sh", "KW_JOBS", "0", jobs},
      {"main.sh", "KW_JOBS", "abc", jobs},         {"main.sh", "KW_JOBS", "10000", jobs},
      {"main.sh", "KW_JOBS", " 4", jobs},          {"main.sh", "KW_JOBS", "0x4", jobs},
      {"test.sh", "KW_JOBS", "", empty},           {"test.sh", "KW_JOBS", "0", jobs},
      {"test.sh", "KW_JOBS", "abc", jobs},         {"test.sh", "KW_JOBS", "10000", jobs},
      {"test.sh", "KW_TEST_BUILD_DIR", "", empty}, {"main.sh", "KW_HOST_ADDRESS", "", empty},
      {"main.sh", "KW_HOST_PORT", "", empty},      {"main.sh", "KW_HOST_PORT", "0x10", port},
      {"main.sh", "KW_HOST_PORT", " 1", port},     {"main.sh", "KW_HOST_PORT", "+80", port},
      {"main.sh", "KW_PREFIX", "", empty},         {"main.sh", "KW_HOST_ROOT", "", empty},
      {"main.sh", "KW_TIME_SCALE", "", empty},     {"main.sh", "KW_TIME_SCALE", "0x10", scale},
      {"main.sh", "KW_TIME_SCALE", " 1", scale},   {"main.sh", "KW_TIME_SCALE", "1e-3", scale},
      {"main.sh", "KW_TIME_SCALE", "0", scale},    {"main.sh", "KW_TIME_SCALE", "1001", scale},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.script) + " " + c.variable + "=\"" + c.value + "\"");
    KwProcessOptions opt;
    opt.env = {std::string(c.variable) + "=" + c.value, "PATH=/usr/bin:/bin"};
    if (std::string(c.variable) != "KW_HOST_ROOT")
      opt.env.push_back("KW_HOST_ROOT=" + copy.Sub("host"));
    opt.timeoutMs = 20000;
    std::string out, err;
    EXPECT_EQ(KwProcess::Run({"/bin/bash", copy.Sub(std::string("scripts/") + c.script)}, opt, &out,
                             &err, nullptr),
              2)
        << out << err;
    EXPECT_EQ(err,
              "scripts/" + std::string(c.script) + ": " + c.variable + "=\"" + c.value + c.said);
  }
  // The address and port of a host root still to be set up, held by a host
  // service: refused before the set-up, and the service's log learns nothing
  // of the look (no connection reaches it).
  {
    HostKit kit({{"mh", true}});
    ASSERT_TRUE(kit.ServeFakeMH("mh"));
    std::string error;
    ASSERT_TRUE(kit.Start("mh", &error)) << error;
    const kwnet::HostEntry& held = kit.Entry("mh");
    KwProcessOptions opt;
    opt.env = {"KW_HOST_ADDRESS=" + held.address, "KW_HOST_PORT=" + std::to_string(held.port),
               "KW_HOST_ROOT=" + copy.Sub("host"), "PATH=/usr/bin:/bin"};
    opt.timeoutMs = 20000;
    std::string out, err;
    EXPECT_EQ(KwProcess::Run({"/bin/bash", copy.Sub("scripts/main.sh")}, opt, &out, &err, nullptr),
              2)
        << out << err;
    EXPECT_EQ(err, "scripts/main.sh: " + held.address + ":" + std::to_string(held.port) +
                       " (KW_HOST_ADDRESS, KW_HOST_PORT) is in use by another process: stop it, "
                       "or set KW_HOST_PORT (or KW_HOST_ADDRESS) to a free one with a host root "
                       "of its own (KW_HOST_ROOT)\n");
    ASSERT_TRUE(kit.Stop("mh"));
    EXPECT_EQ(kit.ServiceLog("mh").find("Refusing a connection"), std::string::npos)
        << kit.ServiceLog("mh");
  }
  // A good value of each goes on to the set-up, which the copy lacks; a
  // number of jobs takes leading zeros, as a port does.
  for (const char* jobs : {"4", "04"}) {
    SCOPED_TRACE(std::string("KW_JOBS=") + jobs);
    KwProcessOptions opt;
    opt.env = {std::string("KW_JOBS=") + jobs, "KW_HOST_PORT=47010", "KW_TIME_SCALE=0.001",
               "KW_HOST_ROOT=" + copy.Sub("host"), "PATH=/usr/bin:/bin"};
    opt.timeoutMs = 20000;
    std::string out, err;
    EXPECT_NE(KwProcess::Run({"/bin/bash", copy.Sub("scripts/main.sh")}, opt, &out, &err, nullptr),
              2);
    EXPECT_NE(err.find("scripts/setup.sh"), std::string::npos) << err;
  }
}

// Every script README names refuses an argument it does not take before it
// does anything else, naming the argument, exit code 2, and prints the
// comment at its head on --help (exit code 0). They run from copies in a
// folder of their own, where a script that went on finds nothing to build.
TEST(HostService, TheScriptsRefuseAnArgumentTheyDoNotTakeAndPrintTheirHeadOnHelp) {
  std::string source = __FILE__;
  if (source[0] != '/') source = std::string(KW_TEST_BINARY_DIR) + "/" + source;
  source = source.substr(0, source.rfind("/tests/platform/"));
  kwtest::TempFolder copy;
  for (const char* folder : {"scripts", "bench", "fuzz"})
    ASSERT_EQ(::mkdir(copy.Sub(folder).c_str(), 0755), 0);
  const struct {
    const char* script;
    std::vector<std::string> refused;  // each a whole argument list
  } cases[] = {
      {"scripts/main.sh", {"--bogus", "x"}},
      {"scripts/test.sh", {"--bogus"}},
      {"scripts/setup.sh", {"--bogus"}},
      {"scripts/format.sh", {"--bogus", "--apply --bogus"}},
      {"scripts/check-headers.sh", {"--bogus", "/nonexistent/tree"}},
      {"scripts/check-layers.sh", {"--bogus"}},
      {"scripts/check-readme.sh", {"--bogus"}},
      {"scripts/check-worker-header.sh", {"--bogus"}},
      {"scripts/include-graph.sh", {"--bogus"}},
      {"bench/run.sh", {"--bogus"}},
      {"bench/run_checksums.sh", {"--bogus", "Small"}},
      {"fuzz/run.sh", {"--bogus", "60 no_such_target"}},
  };
  for (const auto& c : cases) {
    const std::string text = Slurp(source + "/" + c.script);
    ASSERT_FALSE(text.empty()) << c.script;
    ASSERT_TRUE(kwtest::WriteTextFile(copy.Sub(c.script), text));
  }
  // The part the tree checks source for their argument.
  ASSERT_TRUE(kwtest::WriteTextFile(copy.Sub("scripts/tree-argument.sh"),
                                    Slurp(source + "/scripts/tree-argument.sh")));
  for (const auto& c : cases) {
    const std::string text = Slurp(source + "/" + c.script);
    // The head's first line, as the file holds it after the "#!" line.
    const size_t second = text.find('\n') + 1;
    const std::string head = text.substr(second + 2, text.find('\n', second) - second - 2) + "\n";
    KwProcessOptions opt;
    opt.env = {"PATH=/usr/bin:/bin", "KW_HOST_ROOT=" + copy.Sub("host")};
    opt.timeoutMs = 20000;
    std::string out, err;
    {
      SCOPED_TRACE(std::string(c.script) + " --help");
      EXPECT_EQ(
          KwProcess::Run({"/bin/bash", copy.Sub(c.script), "--help"}, opt, &out, &err, nullptr), 0)
          << out << err;
      EXPECT_EQ(out.substr(0, head.size()), head);
    }
    for (const std::string& given : c.refused) {
      SCOPED_TRACE(std::string(c.script) + " " + given);
      std::vector<std::string> argv{"/bin/bash", copy.Sub(c.script)};
      std::istringstream words(given);
      for (std::string word; words >> word;) argv.push_back(word);
      EXPECT_EQ(KwProcess::Run(argv, opt, &out, &err, nullptr), 2) << out << err;
      EXPECT_EQ(out, "");
      const std::string last = argv.back();
      EXPECT_NE(err.find(last), std::string::npos) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
  }
}

// One rule of a port for scripts/main.sh (KW_HOST_PORT) and kwhostd --init
// (--port): decimal digits, leading zeros among them, from 1 to 65535. Each
// text of the table is taken by both sides as the same port, or refused by
// both with the same words. main.sh checks the port before KW_TIME_SCALE:
// a port it takes goes on to the refusal of the scale given with it, before
// anything is built.
TEST(HostService, TheScriptAndTheServiceTakeTheSamePorts) {
  std::string source = __FILE__;
  if (source[0] != '/') source = std::string(KW_TEST_BINARY_DIR) + "/" + source;
  source = source.substr(0, source.rfind("/tests/platform/"));
  kwtest::TempFolder copy;
  ASSERT_EQ(::mkdir(copy.Sub("scripts").c_str(), 0755), 0);
  ASSERT_TRUE(
      kwtest::WriteTextFile(copy.Sub("scripts/main.sh"), Slurp(source + "/scripts/main.sh")));
  const std::string rule =
      "\" is refused: a port is a whole number from 1 to 65535 in decimal digits\n";
  const struct {
    const char* text;
    long port;  // 0: refused
  } cases[] = {
      {"47010", 47010}, {"049501", 49501}, {"0000000000047010", 47010},
      {"1", 1},         {"65535", 65535},  {"065535", 65535},
      {"0", 0},         {"00000", 0},      {"65536", 0},
      {"000065536", 0}, {"99999", 0},      {"123456", 0},
      {"0x10", 0},      {" 1", 0},         {"1 ", 0},
      {"+80", 0},       {"-1", 0},         {"1e3", 0},
      {"08", 8},        {"4701O", 0},
  };
  int root = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("port \"") + c.text + "\"");
    KwProcessOptions opt;
    opt.env = {std::string("KW_HOST_PORT=") + c.text, "KW_TIME_SCALE=x",
               "KW_HOST_ROOT=" + copy.Sub("host"), "PATH=/usr/bin:/bin"};
    opt.timeoutMs = 20000;
    std::string out, err;
    EXPECT_EQ(KwProcess::Run({"/bin/bash", copy.Sub("scripts/main.sh")}, opt, &out, &err, nullptr),
              2);
    const std::string script = "scripts/main.sh: KW_HOST_PORT=\"" + std::string(c.text) + rule;
    EXPECT_EQ(err.find(script) == 0, c.port == 0) << err;

    const std::string hostRoot = copy.Sub("root" + std::to_string(++root));
    std::vector<std::string> init{"/usr/bin/env",
                                  "KW_HOST_ROOT=" + hostRoot,
                                  HostKit::KwHostdPath(),
                                  "--init",
                                  "--library",
                                  HostKit::FakeMHLibraryPath(),
                                  "--port",
                                  c.text};
    const int status = kwtest::System(init, &out, &err, 60);
    if (c.port == 0) {
      EXPECT_EQ(status, 2);
      EXPECT_EQ(err, "kwhostd: --port \"" + std::string(c.text) + rule);
    } else {
      EXPECT_EQ(status, 0) << err;
      EXPECT_NE(out.find(" on 127.0.0.2:" + std::to_string(c.port) + ","), std::string::npos)
          << out;
    }
  }
}

}  // namespace
