// The host service program itself: preparing a standalone host root, serving
// it, refusing entries that a library does not have, stopping on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/CKwNetwork.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwHost.h"
#include "platform/KwHostTable.h"
#include "platform/KwNetConfig.h"
#include "platform/KwProcess.h"
#include "support/KwHostKit.h"
#include "support/TempHostRoot.h"

namespace {

using kwtest::HostKit;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(HostService, InitPreparesAStandaloneHostRootThatServes) {
  kwtest::TempHostRoot root;
  // A port that is free now.
  HostKit probe({{"x"}}, "127.0.0.2");
  std::string port = std::to_string(probe.Entry("x").port);
  ::setenv("KW_HOST_ROOT", root.Path().c_str(), 1);

  std::string out, err;
  std::vector<std::string> init{HostKit::KwHostdPath(),       "--init", "--library",
                                HostKit::FakeMHLibraryPath(), "--port", port};
  ASSERT_EQ(KwProcess::system(init, &out, &err, 60), 0) << out << err;
  EXPECT_NE(out.find("set up host root"), std::string::npos) << out;
  kwnet::HostEntry self;
  std::string error;
  ASSERT_TRUE(kwnet::SelfEntry(self, error)) << error;
  EXPECT_TRUE(self.isMainhost);
  EXPECT_EQ(self.address, "127.0.0.2");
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

  // A second run leaves the host root as it is.
  std::string tableBefore = Slurp(kwnet::HostTablePath());
  ASSERT_EQ(KwProcess::system(init, &out, &err, 60), 0);
  EXPECT_NE(out.find("already set up"), std::string::npos) << out;
  EXPECT_EQ(Slurp(kwnet::HostTablePath()), tableBefore);

  // Serve it; the library there has no LocalSPDataReqHandler: the attach is
  // refused with a clear error naming the missing entry.
  KwProcessOptions opt;
  opt.env.push_back("KW_HOST_ROOT=" + root.Path());
  int64_t pid = 0;
  std::thread service([&] { KwProcess::Run({HostKit::KwHostdPath()}, opt, &out, &err, &pid); });
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Slurp(kwhost::Path("run/kwhostd.ready")).empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(Slurp(kwhost::Path("run/kwhostd.ready")).empty());
  pid = std::strtoll(Slurp(kwhost::Path("run/kwhostd.ready")).c_str(), nullptr, 10);

  CKwNetwork s;
  kwsExecuteRemoteDllType keys{};
  std::strcpy(keys.libraryKey, "sLNPATCHUPDATECLIENT");
  std::strcpy(keys.entryKey, "sLPUPDATEPATCHES");
  bool t = false;
  CTqError e = s.Attach_RemoteDLL(self.mangledName.c_str(), &keys, nullptr, 30, t);
  ASSERT_TRUE(e.IsError());
  EXPECT_EQ(CKwNetwork::ErrorNumber(e), CKwNetwork::ERRNUM_ATTACH_REFUSED);
  EXPECT_NE(e.AsString().find("has no entry [LocalSPDataReqHandler]"), std::string::npos)
      << e.AsString();

  ASSERT_GT(pid, 0);
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  service.join();
  EXPECT_NE(out.find("listening on 127.0.0.2:" + port), std::string::npos) << out;
  EXPECT_NE(out.find("logs in " + kwhost::Path("log")), std::string::npos) << out;
  EXPECT_NE(out.find("stopped"), std::string::npos) << out;
  EXPECT_NE(Slurp(kwhost::Path("log/CommServer.log")).find("has no entry [LocalSPDataReqHandler]"),
            std::string::npos);
  EXPECT_NE(::access(kwhost::Path("run/kwhostd.ready").c_str(), F_OK), 0);
}

TEST(HostService, InitRefusesBadArguments) {
  kwtest::TempHostRoot root;
  struct Case {
    std::vector<std::string> args;
    const char* why;
  } cases[] = {
      {{"--init", "--library", "relative.so"}, "absolute path"},
      {{"--init", "--library", "/nonexistent/lib.so"}, "absolute path"},
      {{"--init", "--library", HostKit::FakeMHLibraryPath(), "--address", "10.1.1.1"},
       "127.0.0.0/8"},
      {{"--init", "--library", HostKit::FakeMHLibraryPath(), "--port", "70000"}, "invalid port"},
      {{"--bogus"}, "unknown argument"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{HostKit::KwHostdPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out, err;
    EXPECT_EQ(KwProcess::system(argv, &out, &err, 60), 2) << c.why;
    EXPECT_NE(err.find(c.why), std::string::npos) << err;
  }
  EXPECT_NE(::access(kwnet::HostTablePath().c_str(), F_OK), 0) << "nothing was set up";
  // Without a host table the service does not start.
  std::string out, err;
  EXPECT_EQ(KwProcess::system({HostKit::KwHostdPath()}, &out, &err, 60), 1);
  EXPECT_NE(err.find("hosts.tbl"), std::string::npos) << err;
}

}  // namespace
