// Helpers of the tests in which this process plays client1 towards a
// Mainhost ("mh") served by the fake Mainhost: the keys of a library entry,
// counting texts, a look at a path, and a fixture that starts the Mainhost.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/CKwNetwork.h"
#include "platform/KwHost.h"
#include "platform/KwMessages.h"
#include "support/KwHostKit.h"
#include "support/TempHostRoot.h"
#include "support/SetUpFiles.h"

namespace clienttest {

// The keys of the update library of a client.
const char kClientLibraryKey[] = "sLNPATCHUPDATECLIENT";
const char kClientEntryKey[] = "sLPUPDATEPATCHES";

// The keys under which a host serves a library entry.
inline kwsExecuteRemoteDllType Keys(const char* library, const char* entry) {
  kwsExecuteRemoteDllType keys;
  std::memset(&keys, 0, sizeof(keys));
  std::strncpy(keys.libraryKey, library, sizeof(keys.libraryKey) - 1);
  std::strncpy(keys.entryKey, entry, sizeof(keys.entryKey) - 1);
  return keys;
}

// How often what stands in text.
inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    ++n;
  return n;
}

// True when anything (a link too) stands at path.
inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Hosts "mh" (served by the fake Mainhost) and client1 (logging at level 10)
// and the further hosts a test names; this process plays client1.
class MainhostClientTest : public ::testing::Test {
 protected:
  // Makes the hosts, starts the Mainhost and makes this process client1.
  void StartMainhost(const std::vector<std::string>& others = {}) {
    std::vector<kwtest::KitHost> hosts = {{"mh", true}, {"client1"}};
    for (const std::string& other : others) hosts.push_back({other});
    kit.reset(new kwtest::HostKit(hosts));
    ASSERT_TRUE(kit->ServeFakeMH("mh"));
    ASSERT_TRUE(kit->SetNumber("client1", "EventManager", "nDebugLevel", 10));
    std::string error;
    ASSERT_TRUE(kit->Start("mh", &error)) << error;
    kit->Use("client1");
    mhRoot = kit->Root("mh");
  }

  // Serves the fake Mainhost's entry on a host under the client keys: a peer
  // that records what it is sent.
  bool ServeFakeMHAsClient(const std::string& host) {
    return kit->ServeLibrary(host, kClientLibraryKey, kwtest::HostKit::FakeMHLibraryPath(),
                             kClientEntryKey, "FakeMHEntry");
  }

  // Besides the Mainhost and client1: rc, a host running the library, and
  // frc, a recording peer (reading "\\" as a separator when windowsReader).
  // The Mainhost vouches for client1's pushes into <rc's root>/<rcFolder>,
  // which is made here. This process plays client1.
  void StartPushTargets(const std::string& rcFolder, bool windowsReader = false) {
    ASSERT_NO_FATAL_FAILURE(StartMainhost({"rc", "frc"}));
    ASSERT_TRUE(kit->ServeLibrary("rc", kClientLibraryKey, kwtest::HostKit::UpdateLibraryPath(),
                                  kClientEntryKey, "LocalSPDataReqHandler"));
    ASSERT_TRUE(ServeFakeMHAsClient("frc"));
    if (windowsReader) {
      ASSERT_TRUE(kwtest::FakeMH::ReadWindowsPaths(kit->Root("frc")));
    }
    const std::string verified = kit->Root("rc") + "/" + rcFolder;
    ASSERT_TRUE(kwtest::MakeFolders(verified));
    UpdatePatches::ClientVerifyResp verify;
    verify.setErrorCode(0);
    verify.setCachePath(verified);
    ASSERT_TRUE(kwtest::FakeMH::SetXmlReply(mhRoot, UpdatePatches::ClientVerifyReq::kTag, verify));
    std::string error;
    ASSERT_TRUE(kit->Start("rc", &error)) << error;
    ASSERT_TRUE(kit->Start("frc", &error)) << error;
    kit->Use("client1");
  }

  void TearDown() override { kit.reset(); }

  // client1's log.
  std::string Log() const { return kwtest::ReadTextFile(kwhost::Path("log/AutoInstall.log")); }

  std::unique_ptr<kwtest::HostKit> kit;
  std::string mhRoot;
};

}  // namespace clienttest
