// Hosts for the tests of the request entries: a Mainhost served by the fake
// Mainhost, client1 serving the update library under the client keys
// ("sLNPATCHUPDATECLIENT" / "sLPUPDATEPATCHES" -> LocalSPDataReqHandler) and
// the quit probe, and client2, a peer that the Mainhost does not vouch for.
// This process plays the Mainhost or client2 when it talks to client1, on
// sessions of the library or on connections attached by hand (RawAttach).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/CKwNetwork.h"
#include "platform/KwClock.h"
#include "platform/KwFrame.h"
#include "platform/KwMessages.h"
#include "ClientTestUtil.h"
#include "support/KwHostKit.h"
#include "support/TempHostRoot.h"

namespace entrytest {

using kwtest::FakeMH;
using kwtest::HostKit;

using clienttest::Count;
using clienttest::kClientEntryKey;
using clienttest::kClientLibraryKey;
using clienttest::Keys;

const char kProbeLibraryKey[] = "sLNQUITPROBE";
const char kProbeEntryKey[] = "sLPQUITPROBE";

const uint32_t kFieldErrorCode = 0x9cb015;
const uint32_t kFieldErrorMessage = 0xb7ecdf;
const uint32_t kFieldJobId = 0x9a9b8;

inline std::string ProbeLibraryPath() {
  return std::string(KW_TEST_BINARY_DIR) + "/tests/quitprobe/libkwquitprobe.so";
}

class PatchHostsTest : public ::testing::Test {
 protected:
  // hostScale: KW_TIME_SCALE of the host processes ("" = real time);
  // debugLevel: the level of client1's logs.
  void StartHosts(const std::string& hostScale = std::string(), int debugLevel = 10) {
    m_oldScale = kwclock::Scale();
    kwclock::SetScale(0.1);
    const char* old = std::getenv("KW_TIME_SCALE");
    m_hadEnvScale = old != nullptr;
    if (old) m_oldEnvScale = old;
    if (!hostScale.empty())
      ::setenv("KW_TIME_SCALE", hostScale.c_str(), 1);
    else
      ::unsetenv("KW_TIME_SCALE");

    kit.reset(new HostKit({{"mh", true}, {"client1"}, {"client2"}}));
    ASSERT_TRUE(kit->ServeFakeMH("mh"));
    ASSERT_TRUE(kit->ServeLibrary("client1", kClientLibraryKey, HostKit::UpdateLibraryPath(),
                                  kClientEntryKey, "LocalSPDataReqHandler"));
    ASSERT_TRUE(kit->ServeLibrary("client1", kProbeLibraryKey, ProbeLibraryPath(), kProbeEntryKey,
                                  "QuitProbeEntry"));
    ASSERT_TRUE(kit->SetNumber("client1", "EventManager", "nDebugLevel", debugLevel));
    mhRoot = kit->Root("mh");
    clientRoot = kit->Root("client1");
    // The Mainhost vouches for nobody unless a test says otherwise.
    UpdatePatches::ClientVerifyResp refusal;
    refusal.setErrorCode(1);
    refusal.setErrorText("not a known cache");
    ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, UpdatePatches::ClientVerifyReq::kTag, refusal));
    std::string error;
    ASSERT_TRUE(kit->Start("mh", &error)) << error;
    ASSERT_TRUE(kit->Start("client1", &error)) << error;
  }

  void SetUp() override { StartHosts(); }

  void TearDown() override {
    for (const std::string& host : {std::string("client1"), std::string("mh")}) {
      if (kit && kit->IsRunning(host)) {
        int status = -1;
        EXPECT_TRUE(kit->Stop(host, &status)) << host;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << host << ": " << kit->ServiceOutput(host);
      }
    }
    kit.reset();
    kwclock::SetScale(m_oldScale);
    if (m_hadEnvScale)
      ::setenv("KW_TIME_SCALE", m_oldEnvScale.c_str(), 1);
    else
      ::unsetenv("KW_TIME_SCALE");
  }

  // The Mainhost confirms client2 as a cache host serving cachePath.
  void VouchForClient2(const std::string& cachePath = "/srv/cache") {
    UpdatePatches::ClientVerifyResp confirmed;
    confirmed.setErrorCode(0);
    confirmed.setCachePath(cachePath);
    ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, UpdatePatches::ClientVerifyReq::kTag, confirmed));
  }

  // A session from host `as` to client1's update library (or another entry).
  std::unique_ptr<CKwNetwork> Open(const std::string& as, unsigned long long jobId = 0,
                                   const char* library = kClientLibraryKey,
                                   const char* entry = kClientEntryKey) {
    kit->Use(as);
    std::unique_ptr<CKwNetwork> session(new CKwNetwork());
    session->SetJobId(jobId);
    kwsExecuteRemoteDllType keys = Keys(library, entry);
    bool timedOut = false;
    CTqError error =
        session->Attach_RemoteDLL(kit->Mangled("client1").c_str(), &keys, nullptr, 300, timedOut);
    EXPECT_FALSE(error.IsError()) << error.AsString();
    if (error.IsError()) return nullptr;
    return session;
  }

  // Sends the request and waits (timeoutSec of this process's clock) for one
  // answer; null when none came.
  std::unique_ptr<CNMessageBase> Ask(CKwNetwork& session, CNMessageBase& request,
                                     int timeoutSec = 300) {
    CTqError error = session.SendXMLMessage(&request, 0, -1);
    EXPECT_FALSE(error.IsError()) << error.AsString();
    return Answer(session, timeoutSec);
  }

  std::unique_ptr<CNMessageBase> Answer(CKwNetwork& session, int timeoutSec = 300) {
    unsigned long long msgId = 0;
    std::unique_ptr<CNMessageBase> reply;
    bool timedOut = false;
    session.ReceiveXMLMessage(msgId, reply, nullptr, 0, timeoutSec, timedOut);
    return reply;
  }

  // Asks the quit probe of client1 for a job on its session.
  bool ProbeQuit(CKwNetwork& probe, unsigned long jobId) {
    UpdatePatches::QuitFlagReq question;
    question.setJobId(static_cast<int64_t>(jobId));
    std::unique_ptr<CNMessageBase> answer = Ask(probe, question);
    EXPECT_TRUE(answer != nullptr);
    return answer && answer->getint64(kFieldErrorCode) == 1;
  }

  std::string ClientLog() const {
    return kwtest::ReadTextFile(clientRoot + "/log/AutoInstall.log");
  }

  // Reads exactly n bytes from fd into buf; false on a failure or the end.
  static bool RecvExact(int fd, uint8_t* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd, buf + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  // Reads one whole frame from fd (not its payload); false on a failure.
  static bool ReadFrameKind(int fd, uint8_t& kind) {
    uint8_t header[kwnet::kFrameHeaderSize];
    if (!RecvExact(fd, header, sizeof header)) return false;
    kwnet::Frame f;
    std::string why;
    if (!kwnet::ParseHeader(header, f, why)) return false;
    std::vector<uint8_t> payload(f.wireLength);
    if (!RecvExact(fd, payload.data(), payload.size())) return false;
    kind = f.kind;
    return true;
  }

  // A connection from host `as` to client1's update library, attached by
  // hand so that the test can write any bytes on it; -1 on a failure.
  int RawAttach(const std::string& as) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_in from {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = kit->Entry(as).addressBE;
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = kit->Entry("client1").addressBE;
    to.sin_port = htons(kit->Entry("client1").port);
    std::vector<uint8_t> hello;
    kwnet::Writer w(hello);
    w.U32(0);
    w.Text(kClientLibraryKey);
    w.Text(kClientEntryKey);
    w.U64(0);
    w.Text(kit->Mangled(as));
    uint8_t header[kwnet::kFrameHeaderSize];
    kwnet::PutHeader(header, kwnet::FK_HELLO, 0, 0, 0, static_cast<uint32_t>(hello.size()));
    std::string bytes(reinterpret_cast<char*>(header), sizeof header);
    bytes.append(hello.begin(), hello.end());
    uint8_t kind = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(bytes.size()) ||
        !ReadFrameKind(fd, kind) || kind != kwnet::FK_HELLO_OK) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Waits (real time) until the client's log holds the text count times.
  bool WaitForClientLog(const std::string& text, size_t count = 1, int waitMs = 20000) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
      if (Count(ClientLog(), text) >= count) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::unique_ptr<HostKit> kit;
  std::string mhRoot;
  std::string clientRoot;

 private:
  double m_oldScale = 1.0;
  bool m_hadEnvScale = false;
  std::string m_oldEnvScale;
};

}  // namespace entrytest
