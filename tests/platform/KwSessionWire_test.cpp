// Sessions against peers that break the rules: malformed, oversized,
// truncated and unknown frames, peers that vanish mid-message or claim to be
// someone else, and transfers cut off half-way. Both directions: a raw peer
// against the host service, and a raw service against a session of this
// process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "platform/CKwNetwork.h"
#include "platform/KwClock.h"
#include "platform/KwFrame.h"
#include "platform/KwHost.h"
#include "platform/KwHostService.h"
#include "platform/KwMemoryBudget.h"
#include "platform/KwMessages.h"
#include "platform/KwNetConfig.h"
#include "platform/XMLEncoder.h"
#include "platform/kwsDatabuf.h"
#include "platform/kwsRecords.h"
#include "platform/kwxdr.h"
#include "support/KwHostKit.h"
#include "support/LoopbackBlock.h"
#include "support/ProcStatus.h"
#include "support/TempHostRoot.h"
#include "support/SetUpFiles.h"
#include "support/SlowBuild.h"

namespace {

// Sessions one peer address may hold by default (README: CommServer /
// nMaxSessionsPerPeer).
const size_t kReadmeSessionsPerPeer = 16;

using kwtest::FakeMH;
using kwtest::HostKit;
using kwtest::kResidentPerHeldByte;
using kwtest::kSanitizerThreads;
using kwtest::ProcStatusKb;
using kwtest::ResidentKbBesideShadow;

// A raw TCP peer that speaks frames by hand.
class RawPeer {
 public:
  // Connects from the address fromBE to to:port; -1 on failure.
  bool Connect(uint32_t fromBE, const kwnet::HostEntry& to) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = fromBE;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    struct sockaddr_in b {};
    b.sin_family = AF_INET;
    b.sin_addr.s_addr = to.addressBE;
    b.sin_port = htons(to.port);
    return ::connect(m_fd, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
  }
  explicit RawPeer(int fd = -1) : m_fd(fd) {}
  ~RawPeer() {
    if (m_fd >= 0) ::close(m_fd);
  }
  void Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  bool SendBytes(const std::string& bytes) {
    return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  bool SendFrame(uint8_t kind, uint32_t msgId, const std::vector<uint8_t>& payload,
                 uint16_t flags = 0, size_t cut = SIZE_MAX) {
    return SendBytes(FrameBytes(kind, msgId, payload, flags, cut));
  }
  static std::string FrameBytes(uint8_t kind, uint32_t msgId, const std::vector<uint8_t>& payload,
                                uint16_t flags = 0, size_t cut = SIZE_MAX,
                                uint32_t length = UINT32_MAX) {
    uint8_t hdr[kwnet::kFrameHeaderSize];
    kwnet::PutHeader(hdr, kind, flags, 0, msgId,
                     length == UINT32_MAX ? static_cast<uint32_t>(payload.size()) : length);
    std::string out(reinterpret_cast<char*>(hdr), sizeof hdr);
    out.append(payload.begin(), payload.end());
    if (cut < out.size()) out.resize(cut);
    return out;
  }
  // Reads one frame (header and payload, not decompressed); false at the end.
  bool ReadFrame(kwnet::Frame& f, int ms = 20000) {
    uint8_t hdr[kwnet::kFrameHeaderSize];
    if (!ReadExact(hdr, sizeof hdr, ms)) return false;
    std::string why;
    if (!kwnet::ParseHeader(hdr, f, why)) return false;
    f.payload.resize(f.wireLength);
    return ReadExact(f.payload.data(), f.payload.size(), ms);
  }
  bool ReadExact(void* buf, size_t n, int ms) {
    size_t got = 0;
    while (got < n) {
      struct pollfd p {
        m_fd, POLLIN, 0
      };
      if (::poll(&p, 1, ms) <= 0) return false;
      ssize_t r = ::recv(m_fd, static_cast<char*>(buf) + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  // Sends the attach request for the Mainhost keys (or the keys given),
  // claiming a name.
  bool Hello(const std::string& claimed = "", const char* libraryKey = "sLNPATCHUPDATESERVER",
             const char* entryKey = "sLPREMOTEUPDATEMSGHANDLER") {
    if (!SendHello(claimed, libraryKey, entryKey)) return false;
    kwnet::Frame f;
    return ReadFrame(f) && f.kind == kwnet::FK_HELLO_OK;
  }
  // Sends the attach request alone (job id 5).
  bool SendHello(const std::string& claimed, const std::string& libraryKey,
                 const std::string& entryKey) {
    std::vector<uint8_t> p;
    kwnet::Writer w(p);
    w.U32(0);
    w.Text(libraryKey);
    w.Text(entryKey);
    w.U64(5);
    w.Text(claimed);
    return SendFrame(kwnet::FK_HELLO, 0, p);
  }
  int Fd() const { return m_fd; }

 private:
  int m_fd = -1;
};

std::vector<uint8_t> Bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

std::string ErrorText(const kwnet::Frame& f) {
  kwnet::Reader rd(f.payload.data(), f.payload.size());
  uint32_t n = 0;
  std::string text;
  rd.U32(n);
  rd.Text(text, 1 << 16);
  return text;
}

// Attaches to the service of host `to` as the host this process acts as
// (under the Mainhost keys, or the keys given), and carries one whole
// exchange.
void ExpectAttachAndExchange(HostKit& kit, const std::string& to,
                             const char* libraryKey = "sLNPATCHUPDATESERVER",
                             const char* entryKey = "sLPREMOTEUPDATEMSGHANDLER") {
  CKwNetwork s;
  kwsExecuteRemoteDllType keys{};
  std::strcpy(keys.libraryKey, libraryKey);
  std::strcpy(keys.entryKey, entryKey);
  bool t = false;
  CTqError err = s.Attach_RemoteDLL(kit.Mangled(to).c_str(), &keys, nullptr, 30, t);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  UpdatePatches::UpdateJMStatus st;
  ASSERT_FALSE(s.SendXMLMessage(&st, 0, -1).IsError());
  std::unique_ptr<CNMessageBase> reply;
  ASSERT_FALSE(s.ReceiveXMLMessage(reply, 60).IsError());
  ASSERT_NE(reply, nullptr);
  ASSERT_FALSE(s.Disconnect(-1).IsError());
}

class ServiceWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kit.reset(new HostKit({{"mh", true}, {"client1"}, {"client2"}}));
    ASSERT_TRUE(kit->ServeFakeMH("mh"));
    std::string error;
    ASSERT_TRUE(kit->Start("mh", &error)) << error;
    kit->Use("client1");
    mhRoot = kit->Root("mh");
  }
  void TearDown() override {
    int status = -1;
    if (kit->IsRunning("mh")) {
      EXPECT_TRUE(kit->Stop("mh", &status));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kit->ServiceOutput("mh");
    }
  }
  // A good session still works.
  void ExpectServiceServes() { ExpectAttachAndExchange(*kit, "mh"); }
  std::unique_ptr<HostKit> kit;
  std::string mhRoot;
};

TEST_F(ServiceWireTest, BrokenFramesEndOnlyTheirSessionWithAClearError) {
  std::string xml;
  UpdatePatches::UpdateJMStatus st;
  ASSERT_FALSE(kwxml::Encode(st, xml).IsError());
  struct Case {
    const char* what;
    std::string bytes;
    bool closeAfter;
    const char* expect;
  } cases[] = {
      {"bad magic", std::string("GET / HTTP/1.0\r\n\r\n  "), false, "bad frame magic"},
      {"unknown kind", RawPeer::FrameBytes(99, 0, {}), false, "unknown frame kind 99"},
      {"oversized XML", RawPeer::FrameBytes(kwnet::FK_XML, 0, {}, 0, SIZE_MAX, 200u * 1024 * 1024),
       false, "oversized"},
      {"reserved bits", RawPeer::FrameBytes(kwnet::FK_XML, 0, Bytes(xml), 0x8000), false,
       "reserved header bits"},
      {"vanished mid-header", RawPeer::FrameBytes(kwnet::FK_XML, 0, Bytes(xml), 0, 7), true,
       "middle of a message header"},
      {"vanished mid-message", RawPeer::FrameBytes(kwnet::FK_XML, 0, Bytes(xml), 0, 30), true,
       "went away"},
      {"corrupt compressed payload",
       RawPeer::FrameBytes(kwnet::FK_XML, 0,
                           Bytes(std::string("\0\0\0\x10"
                                             "garbage!!",
                                             13)),
                           1),
       false, "corrupt"},
      {"file piece out of place", RawPeer::FrameBytes(kwnet::FK_FILE_DATA, 0, Bytes("abc")), false,
       "unexpected file-data"},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(kit->Entry("client1").addressBE, kit->Entry("mh")));
    ASSERT_TRUE(peer.Hello());
    ASSERT_TRUE(peer.SendBytes(c.bytes));
    if (c.closeAfter) peer.Close();
    ++n;
    ASSERT_TRUE(FakeMH::WaitFor(mhRoot, "end", n)) << "the entry did not end";
    auto errors = FakeMH::Records(mhRoot, "error");
    ASSERT_EQ(errors.size(), n);
    EXPECT_NE(errors.back().fields[1].find(c.expect), std::string::npos) << errors.back().fields[1];
    if (!c.closeAfter) {
      // The peer hears why its session ended instead of a silent cut.
      kwnet::Frame f;
      ASSERT_TRUE(peer.ReadFrame(f, 5000));
      EXPECT_EQ(f.kind, kwnet::FK_ERROR);
      EXPECT_NE(ErrorText(f).find(c.expect), std::string::npos) << ErrorText(f);
    }
  }
  ExpectServiceServes();
}

TEST_F(ServiceWireTest, MalformedMessagesInsideGoodFramesAreRefused) {
  RawPeer peer;
  ASSERT_TRUE(peer.Connect(kit->Entry("client1").addressBE, kit->Entry("mh")));
  ASSERT_TRUE(peer.Hello());
  // A truncated legacy record: the codec refuses it.
  KWSP_UpdateSpaceCheckReq req{};
  req.destDir = const_cast<char*>("/opt");
  std::vector<uint8_t> rec;
  ASSERT_FALSE(kwxdr::Encode(KWSP_UPDATESPACECHECK_REQ, &req, rec).IsError());
  rec.resize(rec.size() - 3);
  ASSERT_TRUE(peer.SendFrame(kwnet::FK_XDR, KWSP_UPDATESPACECHECK_REQ, rec));
  ASSERT_TRUE(FakeMH::WaitFor(mhRoot, "end", 1));
  auto errors = FakeMH::Records(mhRoot, "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].fields[1].find("malformed legacy message 0x3c000009"), std::string::npos)
      << errors[0].fields[1];

  RawPeer peer2;
  ASSERT_TRUE(peer2.Connect(kit->Entry("client1").addressBE, kit->Entry("mh")));
  ASSERT_TRUE(peer2.Hello());
  ASSERT_TRUE(peer2.SendFrame(kwnet::FK_XML, 0,
                              Bytes("<msg tag=\"0x17bd7318\"><i id=\"0x9cb015\">12x</i></msg>")));
  ASSERT_TRUE(FakeMH::WaitFor(mhRoot, "end", 2));
  errors = FakeMH::Records(mhRoot, "error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[1].fields[1].find("malformed XML message"), std::string::npos)
      << errors[1].fields[1];
  ExpectServiceServes();
}

TEST_F(ServiceWireTest, XmlBombsFromManySessionsKeepTheServiceSmall) {
  // The service again, with a short sanitizer quarantine, so that its peak
  // shows what it holds rather than what it has freed.
  ASSERT_TRUE(kit->Stop("mh"));
  const char* old = std::getenv("ASAN_OPTIONS");
  const std::string saved = old ? old : "";
  ::setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "quarantine_size_mb=8").c_str(),
           1);
  std::string error;
  bool started = kit->Start("mh", &error);
  if (old)
    ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
  else
    ::unsetenv("ASAN_OPTIONS");
  ASSERT_TRUE(started) << error;

  // Small compressed frames that inflate to the largest XML message: tiny
  // elements, deep nesting, and just few enough elements to be parsed.
  const std::string head = "<msg tag=\"0x17a9f8bb\" name=\"x\">";
  auto fill = [&](const std::string& open, const std::string& close, size_t count) {
    std::string t = head;
    for (size_t i = 0; i < count; ++i) t += open;
    for (size_t i = 0; i < count && !close.empty(); ++i) t += close;
    return t + "</msg>";
  };
  const size_t room = kwnet::kMaxXmlPayload - head.size() - 6;
  struct Bomb {
    std::string text;
    const char* expect;
  } bombs[] = {
      {fill("<a/>", "", room / 4), "more than 1000000 elements and attributes"},
      {fill("<a>", "</a>", room / 7), "more than 1000000 elements and attributes"},
      {fill("<a/>", "", kXmlMaxNodes - 10), "unknown element <a>"},
  };
  std::vector<std::string> frames;
  for (const Bomb& b : bombs) {
    ASSERT_LE(b.text.size(), kwnet::kMaxXmlPayload);
    std::vector<uint8_t> packed;
    ASSERT_TRUE(kwnet::CompressPayload(reinterpret_cast<const uint8_t*>(b.text.data()),
                                       b.text.size(), packed, 9));
    ASSERT_LT(packed.size(), 64u * 1024);
    frames.push_back(RawPeer::FrameBytes(kwnet::FK_XML, 0, packed, kwnet::kFlagCompressed));
  }

  const pid_t pid = kit->Pid("mh");
  const long beforeKb = ProcStatusKb(pid, "VmRSS");
  ASSERT_GT(beforeKb, 0);
  const int sessions = 6;
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < sessions; ++i) {
    peers.emplace_back(new RawPeer());
    ASSERT_TRUE(peers.back()->Connect(kit->Entry("client1").addressBE, kit->Entry("mh")));
    ASSERT_TRUE(peers.back()->Hello());
  }
  for (int i = 0; i < sessions; ++i) ASSERT_TRUE(peers[i]->SendBytes(frames[i % frames.size()]));
  ASSERT_TRUE(FakeMH::WaitFor(mhRoot, "end", sessions, 120000)) << "the entries did not end";
  const long peakKb = ProcStatusKb(pid, "VmHWM");

  // Each session is refused with a clear reason.
  auto errors = FakeMH::Records(mhRoot, "error");
  ASSERT_EQ(errors.size(), static_cast<size_t>(sessions));
  for (int k = 0; k < 3; ++k) {
    size_t seen = 0;
    for (const auto& e : errors) seen += e.fields[1].find(bombs[k].expect) != std::string::npos;
    EXPECT_GE(seen, 2u) << bombs[k].expect;
  }
  // Bound: every session's inflated payload, plus what the decodes in
  // progress may hold together (with the thread checker's shadow of them in
  // its build), plus room for the sanitizer. Parsing these texts whole took
  // over a gigabyte per session.
  const long heldKb =
      static_cast<long>((sessions * kwnet::kMaxXmlPayload + XMLDecoder::kDecodeBudget) / 1024);
  const long boundKb = heldKb * kResidentPerHeldByte + (64 << 10);
  EXPECT_LT(peakKb - beforeKb, boundKb) << "peak " << peakKb << " kB, before " << beforeKb << " kB";
  std::printf("service memory: %ld kB before, peak %ld kB with %d hostile sessions\n", beforeKb,
              peakKb, sessions);
  ExpectServiceServes();
}

TEST_F(ServiceWireTest, APeerIsKnownByItsAddressNotByWhatItClaims) {
  // client2's address, claiming to be the Mainhost.
  RawPeer liar;
  ASSERT_TRUE(liar.Connect(kit->Entry("client2").addressBE, kit->Entry("mh")));
  ASSERT_TRUE(liar.Hello(kit->Mangled("mh")));
  ASSERT_TRUE(FakeMH::WaitFor(mhRoot, "session", 1));
  auto s = FakeMH::Records(mhRoot, "session");
  EXPECT_EQ(s[0].fields[0], kit->Mangled("client2"));
  EXPECT_EQ(s[0].fields[1], "client2");
  EXPECT_EQ(s[0].fields[3], "0") << "not believed to be the Mainhost";
  EXPECT_EQ(s[0].fields[4], "5") << "job id of the attach request";
  liar.Close();
  EXPECT_NE(kit->ServiceLog("mh").find("calls itself [" + kit->Mangled("mh") + "]"),
            std::string::npos);
  // A claimed name cannot start lines of its own in the log.
  RawPeer forger;
  ASSERT_TRUE(forger.Connect(kit->Entry("client2").addressBE, kit->Entry("mh")));
  ASSERT_TRUE(forger.Hello("x\nforged line"));
  forger.Close();
  ASSERT_TRUE(FakeMH::WaitFor(mhRoot, "end", 2));
  EXPECT_NE(kit->ServiceLog("mh").find("calls itself [x?forged line]"), std::string::npos)
      << kit->ServiceLog("mh");
  EXPECT_EQ(kit->ServiceLog("mh").find("\nforged line"), std::string::npos);

  // An address that is not in the table gets no session at all.
  const kwtest::LoopbackAddresses outsideTheTable(1);
  const uint32_t stranger = outsideTheTable.AddressBE(0);
  RawPeer unknown;
  ASSERT_TRUE(unknown.Connect(stranger, kit->Entry("mh")));
  kwnet::Frame f;
  ASSERT_TRUE(unknown.ReadFrame(f));
  EXPECT_EQ(f.kind, kwnet::FK_ERROR);
  EXPECT_NE(ErrorText(f).find("not in its host table"), std::string::npos) << ErrorText(f);
  EXPECT_EQ(FakeMH::Records(mhRoot, "session").size(), 2u);

  // The Mainhost itself is recognised as such when it connects to a client.
  kit->Stop("mh");
  ASSERT_TRUE(kit->ServeLibrary("client1", "sLNPATCHUPDATESERVER", HostKit::FakeMHLibraryPath(),
                                "sLPREMOTEUPDATEMSGHANDLER", "FakeMHEntry"));
  ASSERT_TRUE(kit->Start("client1"));
  kit->Use("mh");
  CKwNetwork session;
  kwsExecuteRemoteDllType keys{};
  std::strcpy(keys.libraryKey, "sLNPATCHUPDATESERVER");
  std::strcpy(keys.entryKey, "sLPREMOTEUPDATEMSGHANDLER");
  bool t = false;
  ASSERT_FALSE(session.Attach_RemoteDLL("client1", &keys, nullptr, 30, t).IsError());
  EXPECT_FALSE(session.IsPeerMH());
  EXPECT_EQ(session.GetRemotePlatformType(), 4);
  ASSERT_FALSE(session.Disconnect(-1).IsError());
  std::string c1 = kit->Root("client1");
  ASSERT_TRUE(FakeMH::WaitFor(c1, "session", 1));
  auto cs = FakeMH::Records(c1, "session");
  EXPECT_EQ(cs[0].fields[0], kit->Mangled("mh"));
  EXPECT_EQ(cs[0].fields[2], "1");
  EXPECT_EQ(cs[0].fields[3], "1") << "the Mainhost of the table";
  int status = -1;
  EXPECT_TRUE(kit->Stop("client1", &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(ServiceWireTest, SilentStrangersDoNotHoldUpTheService) {
  // Connections from an address outside the table that never read nor close:
  // each gets its notice without the service waiting for the one before.
  const kwtest::LoopbackAddresses outsideTheTable(1);
  const uint32_t stranger = outsideTheTable.AddressBE(0);
  std::vector<std::unique_ptr<RawPeer>> strangers;
  for (int i = 0; i < 30; ++i) {
    strangers.emplace_back(new RawPeer);
    ASSERT_TRUE(strangers.back()->Connect(stranger, kit->Entry("mh")));
  }
  kwnet::Frame f;
  ASSERT_TRUE(strangers.back()->ReadFrame(f, 10000)) << "the last stranger waited for the others";
  EXPECT_EQ(f.kind, kwnet::FK_ERROR);
  ExpectServiceServes();
  ASSERT_TRUE(strangers.front()->ReadFrame(f, 10000));
  EXPECT_NE(ErrorText(f).find("not in its host table"), std::string::npos) << ErrorText(f);
}

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// An attach request the service cannot serve (keys it does not know, a
// library it cannot load or that lacks the entry) is refused: the peer reads
// why, with the number of a refused attach, and the service's log says the
// same; the service serves on.
TEST_F(ServiceWireTest, AnAttachTheServiceCannotServeIsRefusedWithItsReason) {
  const std::string section = kwnet::kLibrariesSection;
  const std::string fake = HostKit::FakeMHLibraryPath();
  const std::string text = kit->Folder() + "/libtext.so";
  ASSERT_TRUE(kwtest::WriteTextFile(text, "not a shared object"));
  ASSERT_TRUE(kit->ServeLibrary("mh", "sLNREL", "lib/libfake.so", "sLPREL", "FakeMHEntry"));
  ASSERT_TRUE(kit->ServeLibrary("mh", "sLNLACKS", fake, "sLPLACKS", "NoSuchEntry"));
  ASSERT_TRUE(kit->ServeLibrary("mh", "sLNTEXT", text, "sLPTEXT", "FakeMHEntry"));
  const struct {
    const char* what;
    std::string libraryKey;
    std::string entryKey;
    std::string reason;  // the whole reason, or its start when it ends in ": "
  } cases[] = {
      {"a malformed key", "sLN PATCH", "sLPREMOTEUPDATEMSGHANDLER",
       "malformed library or entry key"},
      {"a library key not configured", "sLNNONE", "sLPREMOTEUPDATEMSGHANDLER",
       "library key [sLNNONE] is not configured (registry \"" + section + "\")"},
      {"an entry key not configured", "sLNPATCHUPDATESERVER", "sLPNONE",
       "entry key [sLPNONE] is not configured (registry \"" + section + "\")"},
      {"a library that is no absolute path", "sLNREL", "sLPREL",
       "library of key [sLNREL] is not an absolute path: lib/libfake.so"},
      {"a library that does not load", "sLNTEXT", "sLPTEXT",
       "cannot load library [" + text + "] of key [sLNTEXT]: "},
      {"a library without the entry", "sLNLACKS", "sLPLACKS",
       "library [" + fake + "] has no entry [NoSuchEntry] (entry key [sLPLACKS])"},
  };
  const std::string refusal = "Refusing the session of [" + kit->Mangled("client1") + "]: ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool whole = c.reason.compare(c.reason.size() - 2, 2, ": ") != 0;
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(kit->Entry("client1").addressBE, kit->Entry("mh")));
    ASSERT_TRUE(peer.SendHello("", c.libraryKey, c.entryKey));
    kwnet::Frame f;
    ASSERT_TRUE(peer.ReadFrame(f, 20000));
    EXPECT_EQ(f.kind, kwnet::FK_ERROR);
    kwnet::Reader rd(f.payload.data(), f.payload.size());
    uint32_t number = 0;
    std::string said;
    ASSERT_TRUE(rd.U32(number) && rd.Text(said, 1 << 16));
    EXPECT_EQ(number, static_cast<uint32_t>(CKwNetwork::ERRNUM_ATTACH_REFUSED));
    EXPECT_EQ(whole ? said : said.substr(0, c.reason.size()), c.reason);
    EXPECT_NE(kit->ServiceLog("mh").find(refusal + c.reason + (whole ? "\n" : "")),
              std::string::npos)
        << kit->ServiceLog("mh");
    // The refusal ends the session: nothing more comes.
    EXPECT_FALSE(peer.ReadFrame(f, 20000));
  }
  EXPECT_TRUE(FakeMH::Records(mhRoot, "session").empty());
  ExpectServiceServes();
}

// A peer that sends no attach request (it closes first, or sends what is no
// frame) gets no answer: its session is closed at once with one line in the
// service's log, and the service serves on.
TEST_F(ServiceWireTest, ASessionWithoutAnAttachRequestIsClosedWithALine) {
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"closed before a word", ""},
      {"half a header", RawPeer::FrameBytes(kwnet::FK_HELLO, 0, Bytes("xxxx"), 0, 7)},
      {"no frame", "GET / HTTP/1.0\r\n\r\n  "},
  };
  const std::string line = "No attach request from [" + kit->Mangled("client1") + "]: ";
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(kit->Entry("client1").addressBE, kit->Entry("mh")));
    if (!c.bytes.empty()) {
      ASSERT_TRUE(peer.SendBytes(c.bytes));
    }
    ASSERT_EQ(::shutdown(peer.Fd(), SHUT_WR), 0);
    kwnet::Frame f;
    EXPECT_FALSE(peer.ReadFrame(f, 20000)) << "an answer of kind " << int(f.kind);
    EXPECT_EQ(CountOf(kit->ServiceLog("mh"), line), ++n) << kit->ServiceLog("mh");
  }
  EXPECT_EQ(kit->ServiceLog("mh").find("Refusing the session of"), std::string::npos)
      << kit->ServiceLog("mh");
  EXPECT_TRUE(FakeMH::Records(mhRoot, "session").empty());
  ExpectServiceServes();
}

// An entry that throws ends its session as one that returned: the peer is
// told the service ended it, the log names the entry and what it threw.
TEST_F(ServiceWireTest, AnEntryThatThrowsEndsItsSessionAndIsNamed) {
  const std::string fake = HostKit::FakeMHLibraryPath();
  const struct {
    const char* entry;
    std::string line;  // a whole line of the log, to its end
  } cases[] = {
      {"FakeMHThrowingEntry",
       "Entry [FakeMHThrowingEntry] failed with an exception: the fake gave up\n"},
      {"FakeMHThrowingAnything", "Entry [FakeMHThrowingAnything] failed with an exception\n"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    ASSERT_TRUE(kit->ServeLibrary("mh", "sLNTHROWS", fake, "sLPTHROWS", c.entry));
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(kit->Entry("client1").addressBE, kit->Entry("mh")));
    ASSERT_TRUE(peer.Hello("", "sLNTHROWS", "sLPTHROWS"));
    ASSERT_TRUE(FakeMH::WaitFor(mhRoot, "session", ++n)) << "the entry did not run";
    kwnet::Frame f;
    ASSERT_TRUE(peer.ReadFrame(f, 20000));
    EXPECT_EQ(f.kind, kwnet::FK_END);
    EXPECT_EQ(ErrorText(f), "the service of [" + kit->Mangled("mh") + "] ended the session");
    EXPECT_FALSE(peer.ReadFrame(f, 20000));
    EXPECT_NE(kit->ServiceLog("mh").find(c.line), std::string::npos) << kit->ServiceLog("mh");
  }
  ExpectServiceServes();
}

TEST_F(ServiceWireTest, RefusalsOfUnknownAddressesWriteALimitedNumberOfLines) {
  const kwtest::LoopbackAddresses outsideTheTable(1);
  const uint32_t stranger = outsideTheTable.AddressBE(0);
  const size_t kTries = 60;
  for (size_t i = 0; i < kTries; ++i) {
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(stranger, kit->Entry("mh")));
    kwnet::Frame f;
    ASSERT_TRUE(peer.ReadFrame(f, 10000)) << "every stranger still gets its notice";
    EXPECT_EQ(f.kind, kwnet::FK_ERROR);
  }
  int status = -1;
  ASSERT_TRUE(kit->Stop("mh", &status));
  std::string log = kwtest::ReadTextFile(mhRoot + "/log/CommServer.log");
  size_t lines = CountOf(log, "Refusing a connection from " + outsideTheTable.Text(0));
  EXPECT_EQ(lines, kwnet::HostService::kRefusalLinesPerMinute) << log;
  EXPECT_NE(log.find(std::to_string(kTries - lines) +
                     " more connections were refused without a line of their own"),
            std::string::npos)
      << log;
}

TEST_F(ServiceWireTest, OnePeerHoldingItsSessionsDoesNotLockOutAnotherHost) {
  // client1 opens idle connections (no attach request) up to its limit and
  // beyond; those beyond are refused as busy, and client2 still attaches.
  const size_t limit = kReadmeSessionsPerPeer;
  std::vector<std::unique_ptr<RawPeer>> idle;
  for (size_t i = 0; i < limit; ++i) {
    idle.emplace_back(new RawPeer);
    ASSERT_TRUE(idle.back()->Connect(kit->Entry("client1").addressBE, kit->Entry("mh")));
  }
  size_t refused = 0;
  for (int i = 0; i < 4; ++i) {
    RawPeer extra;
    ASSERT_TRUE(extra.Connect(kit->Entry("client1").addressBE, kit->Entry("mh")));
    kwnet::Frame f;
    if (extra.ReadFrame(f, 10000) && f.kind == kwnet::FK_ERROR &&
        ErrorText(f).find("is busy") != std::string::npos)
      ++refused;
  }
  EXPECT_EQ(refused, 4u);
  kit->Use("client2");
  ExpectServiceServes();
  std::printf("client1 holds %zu idle sessions, %zu more refused; client2 attached\n", limit,
              refused);
  idle.clear();
  int status = -1;
  ASSERT_TRUE(kit->Stop("mh", &status));
  EXPECT_NE(kwtest::ReadTextFile(mhRoot + "/log/CommServer.log")
                .find("it holds " + std::to_string(limit) + " sessions already"),
            std::string::npos);
}

TEST_F(ServiceWireTest, APeerHoldsSixteenSessionsOrWhatTheRegistrySays) {
  // Idle connections (no attach request) of client1 up to the limit, then one
  // more: refused as busy, while client2 still attaches. The limit is the
  // registry number "CommServer" / "nMaxSessionsPerPeer", 16 when it is not
  // set, 0, negative or not a number (the service then says so in its log,
  // once however often it reads the value).
  struct Case {
    const char* setting;  // "" for none
    size_t limit;
    const char* said;  // the line of a value replaced, "" for none
  } cases[] = {
      {"", 16, ""},
      {"4", 4, ""},
      {"0", 16, "is [0], not a whole number from 1 to 248: using 16"},
      {"-5", 16, "is [-5], not a whole number from 1 to 248: using 16"},
      {"abc", 16, "is [abc], not a whole number from 1 to 248: using 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("setting [") + c.setting + "]");
    ASSERT_TRUE(kit->Stop("mh"));
    const std::string said = std::string("Setting [CommServer/nMaxSessionsPerPeer] ") + c.said;
    const size_t saidBefore = CountOf(kwtest::ReadTextFile(mhRoot + "/log/CommServer.log"), said);
    char* end = nullptr;
    const long long number = std::strtoll(c.setting, &end, 10);
    if (*c.setting && *end == '\0') {
      ASSERT_TRUE(kit->SetSignedNumber("mh", "CommServer", "nMaxSessionsPerPeer",
                                       static_cast<int>(number)));
    } else if (*c.setting) {
      ASSERT_TRUE(kit->SetString("mh", "CommServer", "nMaxSessionsPerPeer", c.setting));
    }
    const std::string full = "it holds " + std::to_string(c.limit) + " sessions already";
    const size_t linesBefore = CountOf(kwtest::ReadTextFile(mhRoot + "/log/CommServer.log"), full);
    std::string error;
    ASSERT_TRUE(kit->Start("mh", &error)) << error;
    std::vector<std::unique_ptr<RawPeer>> idle;
    for (size_t i = 0; i < c.limit; ++i) {
      idle.emplace_back(new RawPeer);
      ASSERT_TRUE(idle.back()->Connect(kit->Entry("client1").addressBE, kit->Entry("mh")));
    }
    RawPeer extra;
    ASSERT_TRUE(extra.Connect(kit->Entry("client1").addressBE, kit->Entry("mh")));
    kwnet::Frame f;
    ASSERT_TRUE(extra.ReadFrame(f, 10000)) << "connection " << c.limit + 1 << " was let in";
    EXPECT_EQ(f.kind, kwnet::FK_ERROR);
    // The peer is told why, as the log says.
    EXPECT_NE(ErrorText(f).find("is busy, refusing [" + kit->Mangled("client1") + "]: " + full +
                                ", the most one peer address may hold (registry "
                                "CommServer/nMaxSessionsPerPeer)"),
              std::string::npos)
        << ErrorText(f);
    kit->Use("client2");
    ExpectServiceServes();
    kit->Use("client1");
    idle.clear();
    ASSERT_TRUE(kit->Stop("mh"));
    const std::string log = kwtest::ReadTextFile(mhRoot + "/log/CommServer.log");
    EXPECT_EQ(CountOf(log, full), linesBefore + 1);
    if (*c.said) {
      EXPECT_EQ(CountOf(log, said), saidBefore + 1) << log;
    }
    ASSERT_TRUE(kit->Start("mh", &error)) << error;
  }
}

TEST_F(ServiceWireTest, AFloodOfOneListedPeerWritesALimitedNumberOfLines) {
  // Sessions of client1 whose attach request is malformed: each is refused
  // with an error line, at most 20 a minute; the rest are counted.
  const size_t kTries = 60;
  for (size_t i = 0; i < kTries; ++i) {
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(kit->Entry("client1").addressBE, kit->Entry("mh")));
    ASSERT_TRUE(peer.SendFrame(kwnet::FK_HELLO, 0, Bytes("xx")));
    kwnet::Frame f;
    ASSERT_TRUE(peer.ReadFrame(f, 10000));
    EXPECT_EQ(f.kind, kwnet::FK_ERROR);
    EXPECT_NE(ErrorText(f).find("malformed attach request"), std::string::npos);
  }
  ExpectServiceServes();
  int status = -1;
  ASSERT_TRUE(kit->Stop("mh", &status));
  std::string log = kwtest::ReadTextFile(mhRoot + "/log/CommServer.log");
  const std::string refusal = "Refusing the session of [" + kit->Mangled("client1") + "]";
  EXPECT_EQ(CountOf(log, refusal), 20u) << log;
  EXPECT_NE(log.find(std::to_string(kTries - 20) + " more lines caused by [" +
                     kit->Mangled("client1") + "] were not written"),
            std::string::npos)
      << log;
}

TEST(ServiceSlotsTest, TheMainhostFindsASlotWhenEveryOtherSlotIsHeld) {
  // Sixteen listed hosts fill every slot but the Mainhost's reserve with idle
  // connections, each staying within its own limit; one more from them is
  // refused as busy, and the Mainhost still attaches.
  using kwnet::HostService;
  const size_t peers = 16;
  std::vector<kwtest::KitHost> hosts{{"mh", true}};
  for (size_t i = 1; i <= peers; ++i) hosts.push_back({"client" + std::to_string(i)});
  HostKit kit(hosts);
  ASSERT_TRUE(kit.ServeFakeMH("mh"));
  std::string error;
  ASSERT_TRUE(kit.Start("mh", &error)) << error;
  const size_t open = HostService::kMaxSessions - HostService::kMainhostReserve;
  ASSERT_LE(open, peers * kReadmeSessionsPerPeer);
  std::vector<std::unique_ptr<RawPeer>> idle;
  for (size_t i = 0; i < open; ++i) {
    idle.emplace_back(new RawPeer);
    const std::string from = "client" + std::to_string(1 + i % peers);
    ASSERT_TRUE(idle.back()->Connect(kit.Entry(from).addressBE, kit.Entry("mh"))) << i;
  }
  // client1 holds fewer than its own limit, so only the reserve can refuse it.
  ASSERT_LT(open / peers, kReadmeSessionsPerPeer);
  {
    RawPeer extra;
    ASSERT_TRUE(extra.Connect(kit.Entry("client1").addressBE, kit.Entry("mh")));
    kwnet::Frame f;
    ASSERT_TRUE(extra.ReadFrame(f, 20000));
    EXPECT_EQ(f.kind, kwnet::FK_ERROR);
    EXPECT_NE(ErrorText(f).find("is busy, refusing [" + kit.Mangled("client1") +
                                "]: " + std::to_string(open) +
                                " sessions are being served; the rest are kept for the Mainhost"),
              std::string::npos)
        << ErrorText(f);
  }
  kit.Use("mh");
  ExpectAttachAndExchange(kit, "mh");
  idle.clear();
  int status = -1;
  ASSERT_TRUE(kit.Stop("mh", &status));
  EXPECT_NE(kwtest::ReadTextFile(kit.Root("mh") + "/log/CommServer.log")
                .find("the rest are kept for the Mainhost"),
            std::string::npos);
}

// A host "svc" serving the update library's own entry under the client keys,
// as kwhostd --init registers it, and four listed peers whose sessions hold
// the largest frames half-way.
class HostileFramesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kit.reset(new HostKit({{"mh", true}, {"svc"}, {"p1"}, {"p2"}, {"p3"}, {"p4"}}));
    ASSERT_TRUE(kit->ServeLibrary("svc", "sLNPATCHUPDATECLIENT", HostKit::UpdateLibraryPath(),
                                  "sLPUPDATEPATCHES", "LocalSPDataReqHandler"));
    // A short sanitizer quarantine, so that the figures show what the
    // service holds rather than what it has freed.
    const char* old = std::getenv("ASAN_OPTIONS");
    const std::string saved = old ? old : "";
    ::setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "quarantine_size_mb=8").c_str(),
             1);
    std::string error;
    const bool started = kit->Start("svc", &error);
    if (old)
      ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else
      ::unsetenv("ASAN_OPTIONS");
    ASSERT_TRUE(started) << error;
    // The service's work beside its first requests (loading the library,
    // sweeping partial files) ends before the figures: at rest it runs its
    // main thread alone (and the sanitizer's own thread, in its build).
    const long resting = 1 + kSanitizerThreads;
    for (int i = 0; i < 600 && Kb("Threads") > resting; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(Kb("Threads"), resting) << "the service's start-up work did not end";
  }
  void TearDown() override {
    int status = -1;
    if (kit->IsRunning("svc")) {
      EXPECT_TRUE(kit->Stop("svc", &status));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kit->ServiceOutput("svc");
    }
  }
  long Kb(const char* key) { return ProcStatusKb(kit->Pid("svc"), key); }

  // Sessions from each peer's address (16 each, what one address may hold).
  // With length > 0 each sends the header of a frame of length bytes and
  // then all of its payload but the last byte, as fast as the service takes
  // it, until it has taken nothing for two seconds; with 0 they only attach.
  // Returns the service's peak resident set in kB; the sessions are then
  // closed, and the service's sessions waited for (30 s at most; RealLimit).
  long HoldFramesHalfWay(uint8_t kind, uint32_t msgId, size_t length) {
    {
      std::ofstream reset("/proc/" + std::to_string(kit->Pid("svc")) + "/clear_refs");
      reset << "5";  // the peak from now on
    }
    const long threads = Kb("Threads");
    struct Hostile {
      std::unique_ptr<RawPeer> peer;
      size_t left;
    };
    std::vector<Hostile> sessions;
    for (const char* from : {"p1", "p2", "p3", "p4"}) {
      for (int i = 0; i < 16; ++i) {
        std::unique_ptr<RawPeer> peer(new RawPeer());
        EXPECT_TRUE(peer->Connect(kit->Entry(from).addressBE, kit->Entry("svc")));
        EXPECT_TRUE(peer->Hello("", "sLNPATCHUPDATECLIENT", "sLPUPDATEPATCHES")) << from;
        if (length > 0) {
          EXPECT_TRUE(peer->SendBytes(
              RawPeer::FrameBytes(kind, msgId, {}, 0, SIZE_MAX, static_cast<uint32_t>(length))));
        }
        ::fcntl(peer->Fd(), F_SETFL, ::fcntl(peer->Fd(), F_GETFL) | O_NONBLOCK);
        sessions.push_back({std::move(peer), length > 0 ? length - 1 : 0});
      }
    }
    const std::vector<char> zeros(1u << 20, '\0');
    auto lastProgress = std::chrono::steady_clock::now();
    const auto end = lastProgress + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() - lastProgress < std::chrono::seconds(2) &&
           std::chrono::steady_clock::now() < end) {
      bool progress = false;
      for (Hostile& h : sessions) {
        if (h.left == 0) continue;
        ssize_t n = ::send(h.peer->Fd(), zeros.data(), std::min(h.left, zeros.size()),
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          h.left -= static_cast<size_t>(n);
          progress = true;
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          h.left = 0;  // the service ended the session
        }
      }
      if (progress)
        lastProgress = std::chrono::steady_clock::now();
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const long peak = Kb("VmHWM");
    sessions.clear();
    for (int i = 0; i < kwtest::RealLimit(300) && Kb("Threads") > threads; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Kb("Threads"), threads) << "sessions of the service did not end";
    return peak;
  }

  std::unique_ptr<HostKit> kit;
};

TEST_F(HostileFramesTest, FramesHeldHalfWayByManySessionsAreNotAllResident) {
  // First as many sessions that only attach: what the service holds after
  // them (its allocator keeps some of their memory for later sessions) is
  // what it must come back to after the hostile ones. What it holds is its
  // resident size beside the sanitizer's shadow (which keeps the pages of
  // the payloads' unmapped storage it read).
  const long restingKb = ResidentKbBesideShadow(kit->Pid("svc"));
  HoldFramesHalfWay(0, 0, 0);
  const long settledKb = ResidentKbBesideShadow(kit->Pid("svc"));
  const long settledRssKb = Kb("VmRSS");  // with the shadow, as the peak is
  ASSERT_GT(restingKb, 0);
  struct Round {
    const char* what;
    uint8_t kind;
    uint32_t msgId;
    size_t length;
  } rounds[] = {
      {"XML", kwnet::FK_XML, 0, kwnet::kMaxXmlPayload},
      {"legacy", kwnet::FK_XDR, KWSP_LOCALSPDATA_REQ, kwnet::kMaxXdrPayload},
  };
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.what);
    const long peakKb = HoldFramesHalfWay(r.kind, r.msgId, r.length);
    const long afterKb = ResidentKbBesideShadow(kit->Pid("svc"));
    std::printf(
        "%s: resting %ld kB (%ld kB after 64 idle sessions), peak %ld kB with 64 "
        "sessions holding frames of %zu bytes, %ld kB after they closed\n",
        r.what, restingKb, settledKb, peakKb, r.length, afterKb);
    // 64 sessions sent 64 payloads all but whole: a quarter of those bytes
    // resident would already be far more than the service may hold. And the
    // service did read frames (the payload of one at least): it did not only
    // refuse them.
    const long sentKb = static_cast<long>(64 * (r.length / 1024));
    EXPECT_LT(peakKb - settledRssKb, sentKb / 4 * kResidentPerHeldByte);
    EXPECT_GT(peakKb - settledRssKb, static_cast<long>(r.length / 2048));
    // What they made the service hold is gone once they have.
    EXPECT_LT(afterKb - settledKb, 48 * 1024);
  }
  // The service still serves.
  kit->Use("mh");
  ExpectAttachAndExchange(*kit, "svc", "sLNPATCHUPDATECLIENT", "sLPUPDATEPATCHES");
}

// The Mainhost's request of 300 KiB (a list of registry reads), sent on a
// session of its own; true when it is answered with every operation.
bool MainhostRequestAnswered(HostKit& kit, bool compressed, double& seconds) {
  UpdatePatches::PerformRegKeyOperation request;
  request.makeOperations();
  std::string xml;
  while (xml.size() < 300u * 1024) {
    for (int i = 0; i < 256; ++i) {
      UpdatePatches::RegKeyOperation item;
      UpdatePatches::RegKey* key = item.makeRegKey();
      key->setSection("Holdwright");
      key->setKeyName("sStratolithUpgradeInProgress");
      key->setKeyType(2);
      item.setOperation(1);
      request.addOperations(item);
    }
    EXPECT_FALSE(kwxml::Encode(request, xml).IsError());
  }
  const size_t operations = request.getOperations()->size();
  kit.Use("mh");
  CKwNetwork s;
  s.SetDataCompression(compressed);
  kwsExecuteRemoteDllType keys{};
  std::strcpy(keys.libraryKey, "sLNPATCHUPDATECLIENT");
  std::strcpy(keys.entryKey, "sLPUPDATEPATCHES");
  bool t = false;
  const auto start = std::chrono::steady_clock::now();
  CTqError err = s.Attach_RemoteDLL(kit.Mangled("svc").c_str(), &keys, nullptr, 30, t);
  EXPECT_FALSE(err.IsError()) << err.AsString();
  if (err.IsError()) return false;
  err = s.SendXMLMessage(&request, 0, 30);
  EXPECT_FALSE(err.IsError()) << err.AsString();
  std::unique_ptr<CNMessageBase> reply;
  err = s.ReceiveXMLMessage(reply, 120);
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_FALSE(err.IsError()) << err.AsString();
  auto* answer = dynamic_cast<UpdatePatches::PerformRegKeyOperation*>(reply.get());
  EXPECT_NE(answer, nullptr) << "no answer";
  if (answer == nullptr || answer->getOperations() == nullptr) return false;
  EXPECT_EQ(answer->getOperations()->size(), operations);
  s.Disconnect(10);
  return answer->getOperations()->size() == operations;
}

TEST_F(HostileFramesTest, HeadersAloneHoldNothingAndTheMainhostIsAnswered) {
  // A first frame that is not an attach request is refused from its
  // header: a session does not read its payload, nor waits for it. The
  // first one's payload, a compressed one that cannot be inflated, would end
  // the session without an answer if it were read; the second one's does not
  // come whole. The peer sends nothing after the frame (its side of the
  // connection is shut): a session that reads the payload meets its end at
  // once and ends without the refusal, which the peer reads as the end.
  const std::vector<std::string> firstFrames = {
      RawPeer::FrameBytes(kwnet::FK_XML, 0, {0, 0, 4, 0, 'n', 'o', 't', ' ', 'z', 'l', 'i', 'b'},
                          kwnet::kFlagCompressed),
      RawPeer::FrameBytes(kwnet::FK_XML, 0, {'<'}, 0, SIZE_MAX, kwnet::kMaxXmlPayload)};
  for (const std::string& first : firstFrames) {
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(kit->Entry("p1").addressBE, kit->Entry("svc")));
    ASSERT_TRUE(peer.SendBytes(first));
    ASSERT_EQ(::shutdown(peer.Fd(), SHUT_WR), 0);
    kwnet::Frame f;
    ASSERT_TRUE(peer.ReadFrame(f, 60000)) << "the session read the payload or waited for it";
    EXPECT_EQ(f.kind, kwnet::FK_ERROR);
    EXPECT_NE(ErrorText(f).find("malformed attach request"), std::string::npos) << ErrorText(f);
  }
  EXPECT_EQ(kit->ServiceLog("svc").find("compressed payload"), std::string::npos)
      << kit->ServiceLog("svc");
  // Attached sessions that each send the header of the largest XML frame and
  // one byte of it: five from one address, then sixteen from each of four.
  struct Round {
    const char* what;
    std::vector<const char*> from;
    int each;
  } rounds[] = {{"5 from one address", {"p1"}, 5},
                {"64 from four addresses", {"p1", "p2", "p3", "p4"}, 16}};
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.what);
    std::vector<std::unique_ptr<RawPeer>> held;
    for (const char* from : round.from) {
      for (int i = 0; i < round.each; ++i) {
        held.emplace_back(new RawPeer());
        ASSERT_TRUE(held.back()->Connect(kit->Entry(from).addressBE, kit->Entry("svc")));
        ASSERT_TRUE(held.back()->Hello("", "sLNPATCHUPDATECLIENT", "sLPUPDATEPATCHES")) << from;
        ASSERT_TRUE(held.back()->SendBytes(
            RawPeer::FrameBytes(kwnet::FK_XML, 0, {'<'}, 0, SIZE_MAX, kwnet::kMaxXmlPayload)));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The Mainhost's request of 300 KiB, plain and compressed (whose share
    // counts its inflated length), is answered.
    for (bool compressed : {false, true}) {
      double seconds = 0;
      EXPECT_TRUE(MainhostRequestAnswered(*kit, compressed, seconds)) << compressed;
      std::printf("%s: the Mainhost's request of 300 KiB (%s) answered in %.3f s\n", round.what,
                  compressed ? "compressed" : "plain", seconds);
    }
    // The frames were held all along: no session was ended.
    for (auto& peer : held) {
      struct pollfd p {
        peer->Fd(), POLLIN, 0
      };
      EXPECT_EQ(::poll(&p, 1, 0), 0) << "a held session was ended";
    }
  }
}

TEST_F(ServiceWireTest, ADripFedFrameIsDroppedAtItsDeadline) {
  // After the attach a frame must arrive whole within the session's wait for
  // it (240 s of host time, scaled here to 1.2 s), however steadily its bytes
  // come: the deadline runs for the whole frame, not from byte to byte.
  int status = -1;
  ASSERT_TRUE(kit->Stop("mh", &status));
  ::setenv("KW_TIME_SCALE", "0.005", 1);
  std::string error;
  bool started = kit->Start("mh", &error);
  ::unsetenv("KW_TIME_SCALE");
  ASSERT_TRUE(started) << error;

  RawPeer peer;
  ASSERT_TRUE(peer.Connect(kit->Entry("client1").addressBE, kit->Entry("mh")));
  ASSERT_TRUE(peer.Hello());
  std::string frame = RawPeer::FrameBytes(kwnet::FK_XML, 0, Bytes(std::string(200, 'x')));
  size_t sent = 0;
  bool dropped = false;
  // One byte every 100 ms: the whole frame would take over 20 s.
  while (sent < frame.size() && !dropped) {
    if (!peer.SendBytes(frame.substr(sent, 1))) break;
    ++sent;
    struct pollfd pf {
      peer.Fd(), POLLIN, 0
    };
    if (::poll(&pf, 1, 100) > 0) dropped = true;  // the service's notice or its close
  }
  EXPECT_TRUE(dropped) << "the service kept the connection for " << sent << " bytes";
  EXPECT_LT(sent, 100u);
}

TEST_F(ServiceWireTest, AnInterruptedTransferLeavesNoFile) {
  std::string dest = mhRoot + "/incoming";
  RawPeer peer;
  ASSERT_TRUE(peer.Connect(kit->Entry("client1").addressBE, kit->Entry("mh")));
  ASSERT_TRUE(peer.Hello());
  kwsFilexferRequest req{};
  std::strcpy(req.fileName, "big.bin");
  std::strcpy(req.destDir, dest.c_str());
  req.fileSize = 5 * 1024 * 1024;
  std::vector<uint8_t> rec;
  ASSERT_FALSE(kwxdr::Encode(KWS_FILEXFER_REQUEST, &req, rec).IsError());
  ASSERT_TRUE(peer.SendFrame(kwnet::FK_XDR, KWS_FILEXFER_REQUEST, rec));
  kwnet::Frame f;
  ASSERT_TRUE(peer.ReadFrame(f));
  ASSERT_EQ(f.kind, kwnet::FK_FILE_ACCEPT);
  std::vector<uint8_t> piece(1024 * 1024, 'x');
  ASSERT_TRUE(peer.SendFrame(kwnet::FK_FILE_DATA, 0, piece));
  ASSERT_TRUE(
      peer.SendFrame(kwnet::FK_FILE_DATA, 0, piece, 0, 5000));  // cut inside the second piece
  peer.Close();
  ASSERT_TRUE(FakeMH::WaitFor(mhRoot, "file", 1));
  auto files = FakeMH::Records(mhRoot, "file");
  EXPECT_EQ(files[0].fields[4], "failed");
  EXPECT_NE(files[0].fields[5].find("stopped after"), std::string::npos) << files[0].fields[5];
  struct stat st;
  EXPECT_NE(::stat((dest + "/big.bin").c_str(), &st), 0);
  int leftovers = 0;
  if (DIR* d = ::opendir(dest.c_str())) {
    while (dirent* e = ::readdir(d)) leftovers += e->d_name[0] != '.' || std::strlen(e->d_name) > 2;
    ::closedir(d);
  }
  EXPECT_EQ(leftovers, 0);

  // A sender whose end marker disagrees with the bytes sent: dropped too, and
  // a file of that name already there keeps its bytes.
  ASSERT_TRUE(kwtest::MakeFolders(dest));
  {
    FILE* old = std::fopen((dest + "/big.bin").c_str(), "w");
    ASSERT_NE(old, nullptr);
    std::fputs("old bytes", old);
    std::fclose(old);
  }
  RawPeer liar;
  ASSERT_TRUE(liar.Connect(kit->Entry("client1").addressBE, kit->Entry("mh")));
  ASSERT_TRUE(liar.Hello());
  req.fileSize = 3;
  rec.clear();
  ASSERT_FALSE(kwxdr::Encode(KWS_FILEXFER_REQUEST, &req, rec).IsError());
  ASSERT_TRUE(liar.SendFrame(kwnet::FK_XDR, KWS_FILEXFER_REQUEST, rec));
  ASSERT_TRUE(liar.ReadFrame(f));
  ASSERT_EQ(f.kind, kwnet::FK_FILE_ACCEPT);
  ASSERT_TRUE(liar.SendFrame(kwnet::FK_FILE_DATA, 0, Bytes("abc")));
  std::vector<uint8_t> end;
  kwnet::Writer w(end);
  w.U64(3);
  w.U32(12345);  // wrong CRC
  ASSERT_TRUE(liar.SendFrame(kwnet::FK_FILE_END, 0, end));
  ASSERT_TRUE(liar.ReadFrame(f));
  ASSERT_EQ(f.kind, kwnet::FK_FILE_DONE);
  EXPECT_NE(ErrorText(f).find("damaged"), std::string::npos) << ErrorText(f);
  char kept[32] = {};
  FILE* in = std::fopen((dest + "/big.bin").c_str(), "r");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(std::fread(kept, 1, sizeof kept - 1, in), 9u);
  std::fclose(in);
  EXPECT_STREQ(kept, "old bytes");
  liar.Close();
  ExpectServiceServes();
}

// ---------------------------------------------------------------------------
// A raw service against a session of this process.

class ClientWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kit.reset(new HostKit({{"mh", true}, {"client1"}}));
    kit->Use("client1");
    const kwnet::HostEntry& mh = kit->Entry("mh");
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = mh.addressBE;
    a.sin_port = htons(mh.port);
    ASSERT_EQ(::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listenFd, 4), 0);
  }
  void TearDown() override {
    if (server.joinable()) server.join();
    ::close(listenFd);
  }
  // Accepts one session, answers its attach and then runs script.
  void Serve(std::function<void(RawPeer&)> script) {
    server = std::thread([this, script] {
      int fd = ::accept(listenFd, nullptr, nullptr);
      RawPeer peer(fd);
      kwnet::Frame hello;
      if (!peer.ReadFrame(hello)) return;
      peer.SendFrame(kwnet::FK_HELLO_OK, 0, {});
      script(peer);
    });
  }
  void Attach(CKwNetwork& s) {
    kwsExecuteRemoteDllType keys{};
    std::strcpy(keys.libraryKey, "sLNPATCHUPDATESERVER");
    std::strcpy(keys.entryKey, "sLPREMOTEUPDATEMSGHANDLER");
    bool t = false;
    CTqError err = s.Attach_RemoteDLL("mh", &keys, nullptr, 30, t);
    ASSERT_FALSE(err.IsError()) << err.AsString();
  }
  std::unique_ptr<HostKit> kit;
  int listenFd = -1;
  std::thread server;
};

TEST_F(ClientWireTest, BrokenFramesFromTheServiceGiveClearErrors) {
  std::string xml;
  UpdatePatches::GenericResponse g;
  ASSERT_FALSE(kwxml::Encode(g, xml).IsError());
  struct Case {
    const char* what;
    std::string bytes;
    bool closeAfter;
    uint32_t number;
    const char* expect;
    bool stillGood;
  } cases[] = {
      {"bad magic", std::string(40, 'z'), false, CKwNetwork::ERRNUM_PROTOCOL, "bad frame magic",
       false},
      {"oversized", RawPeer::FrameBytes(kwnet::FK_XML, 0, {}, 0, SIZE_MAX, 0xfffffff0u), false,
       CKwNetwork::ERRNUM_PROTOCOL, "oversized", false},
      {"unknown kind", RawPeer::FrameBytes(200, 0, {}), false, CKwNetwork::ERRNUM_PROTOCOL,
       "unknown frame kind", false},
      {"vanished mid-message", RawPeer::FrameBytes(kwnet::FK_XML, 0, Bytes(xml), 0, 25), true,
       CKwNetwork::ERRNUM_CONNECTION_LOST, "went away", false},
      {"closed between messages", "", true, CKwNetwork::ERRNUM_CONNECTION_LOST, "closed", false},
      {"malformed XML", RawPeer::FrameBytes(kwnet::FK_XML, 0, Bytes("<msg tag=")), false,
       CKwNetwork::ERRNUM_BAD_MESSAGE, "malformed XML", true},
      {"legacy message instead", RawPeer::FrameBytes(kwnet::FK_XDR, 0x3c000004, {}), false,
       CKwNetwork::ERRNUM_UNEXPECTED, "legacy message 0x3c000004", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Serve([&](RawPeer& peer) {
      peer.SendBytes(c.bytes);
      if (c.closeAfter) {
        peer.Close();
        return;
      }
      kwnet::Frame f;
      peer.ReadFrame(f, 3000);  // until the client goes
    });
    CKwNetwork s;
    Attach(s);
    std::unique_ptr<CNMessageBase> msg;
    CTqError err = s.ReceiveXMLMessage(msg, 30);
    EXPECT_EQ(msg, nullptr);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(CKwNetwork::ErrorNumber(err), c.number) << err.AsString();
    EXPECT_NE(err.AsString().find(c.expect), std::string::npos) << err.AsString();
    EXPECT_EQ(s.IsConnectionGood(), c.stillGood);
    s.Reset();
    server.join();
  }
}

TEST_F(ClientWireTest, AMessageRefusedOrReplacedGivesBackItsShareOfTheMessageBudget) {
  // Messages of 2 MB: one cut before its end, then the whole one twice.
  UpdatePatches::GenericResponse big;
  big.setErrorMessage(std::string(2u << 20, 'm'));
  std::string good;
  ASSERT_FALSE(kwxml::Encode(big, good).IsError());
  const std::string cut = good.substr(0, good.size() - std::string("</msg>").size());
  Serve([&](RawPeer& peer) {
    const std::string* texts[] = {&cut, &good, &good};
    for (const std::string* text : texts) peer.SendFrame(kwnet::FK_XML, 0, Bytes(*text));
    kwnet::Frame f;
    peer.ReadFrame(f, 3000);  // until the client goes
  });
  CKwNetwork s;
  Attach(s);
  KwMemoryBudget& budget = KwMessageBudget();
  const size_t before = budget.InUse();
  // An earlier message in the receiver's hands is dropped by every receive.
  std::unique_ptr<CNMessageBase> msg;
  ASSERT_FALSE(kwxml::Decode(good.data(), good.size(), msg).IsError());
  ASSERT_GT(budget.InUse(), before);
  CTqError err = s.ReceiveXMLMessage(msg, 30);
  EXPECT_EQ(CKwNetwork::ErrorNumber(err), CKwNetwork::ERRNUM_BAD_MESSAGE) << err.AsString();
  EXPECT_EQ(msg, nullptr);
  EXPECT_EQ(budget.InUse(), before) << "the refused message or the earlier one left its share";

  ASSERT_FALSE(s.ReceiveXMLMessage(msg, 30).IsError());
  ASSERT_NE(msg, nullptr);
  const size_t share = budget.InUse() - before;
  EXPECT_GE(share, 2u << 20);
  ASSERT_FALSE(s.ReceiveXMLMessage(msg, 30).IsError());
  EXPECT_EQ(budget.InUse(), before + share) << "the replaced message left its share";
  msg.reset();
  EXPECT_EQ(budget.InUse(), before);
  s.Reset();
  server.join();
}

TEST_F(ClientWireTest, PeekLeavesTheMessageAndTimeOutsKeepTheSession) {
  kwclock::SetScale(0.01);
  Serve([&](RawPeer& peer) {
    KWSP_UpdateStatusRsp rsp{};
    rsp.status = 7;
    std::vector<uint8_t> rec;
    kwxdr::Encode(KWSP_UPDATESTATUS_RSP, &rsp, rec);
    kwnet::Frame f;
    peer.ReadFrame(f);  // the client's go-ahead
    peer.SendFrame(kwnet::FK_XDR, KWSP_UPDATESTATUS_RSP, rec);
    peer.SendFrame(kwnet::FK_DISCONNECT, KWS_MSG_DISCONNECT, {0, 0, 0, 0, 0, 0, 0, 0});
    peer.ReadFrame(f, 5000);
  });
  CKwNetwork s;
  Attach(s);
  // Nothing is sent yet: the receive times out (60 s of host time) and the session stays good.
  std::unique_ptr<CNMessageBase> msg;
  unsigned long long id = 0;
  bool timedOut = false;
  CTqError err = s.ReceiveXMLMessage(id, msg, nullptr, 0, 60, timedOut);
  EXPECT_TRUE(timedOut);
  EXPECT_EQ(CKwNetwork::ErrorNumber(err), CKwNetwork::ERRNUM_INACTIVE) << err.AsString();
  EXPECT_TRUE(s.IsConnectionGood());
  kwclock::SetScale(1.0);

  UpdatePatches::UpdateJMStatus go;
  ASSERT_FALSE(s.SendXMLMessage(&go, 0, -1).IsError());
  CKwNetwork::DataFormatType_e format = CKwNetwork::DATA_FORMAT_NONE;
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(s.PeekDataFormat(format, 30, timedOut).IsError());
    EXPECT_EQ(format, CKwNetwork::DATA_FORMAT_XDR);
  }
  err = s.ReceiveXMLMessage(id, msg, nullptr, 0, 30, timedOut);
  EXPECT_EQ(CKwNetwork::ErrorNumber(err), CKwNetwork::ERRNUM_UNEXPECTED);
  kwsDatabuf_v2 buf;
  kwsHostProtocolHeader hdr{};
  ASSERT_FALSE(s.ReceiveXDRMessage(id, buf, &hdr, 0, 30, timedOut).IsError());
  EXPECT_EQ(id, KWSP_UPDATESTATUS_RSP);
  EXPECT_EQ(static_cast<KWSP_UpdateStatusRsp*>(buf.getDataBuffer())->status, 7);
  // The peer's disconnect: a control message for both receives.
  ASSERT_FALSE(s.PeekDataFormat(format, 30, timedOut).IsError());
  EXPECT_EQ(format, CKwNetwork::DATA_FORMAT_CONTROL);
  ASSERT_FALSE(s.ReceiveXMLMessage(id, msg, nullptr, 0, 30, timedOut).IsError());
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->getTagID(), KWS_MSG_DISCONNECT);
  ASSERT_FALSE(s.ReplyDisconnect(-1).IsError());
  EXPECT_FALSE(s.IsConnected());
}

TEST_F(ClientWireTest, TransfersToAReceiverThatRefusesOrGoesAwayFail) {
  std::string src = kit->Root("client1") + "/out";
  kwtest::MakeFolders(src);
  {
    std::string big(3 * 1024 * 1024, 'b');
    FILE* f = std::fopen((src + "/big.bin").c_str(), "wb");
    std::fwrite(big.data(), 1, big.size(), f);
    std::fclose(f);
    f = std::fopen((src + "/small.bin").c_str(), "wb");
    std::fwrite("tiny", 1, 4, f);
    std::fclose(f);
  }
  struct Case {
    const char* what;
    const char* file;
    std::function<void(RawPeer&)> receiver;
    uint32_t number;
    const char* expect;
  } cases[] = {
      {"goes away after accepting", "big.bin",
       [](RawPeer& p) {
         kwnet::Frame f;
         p.ReadFrame(f);
         p.SendFrame(kwnet::FK_FILE_ACCEPT, 0, {});
         p.ReadFrame(f);
         p.Close();
       },
       // The pieces may all fit the socket buffers before the close is seen:
       // then the wait for the confirmation fails, else the sending does.
       CKwNetwork::ERRNUM_CONNECTION_LOST, "file [big.bin]"},
      {"ends the session instead of answering", "big.bin",
       [](RawPeer& p) {
         kwnet::Frame f;
         p.ReadFrame(f);
         p.SendFrame(kwnet::FK_DISCONNECT, KWS_MSG_DISCONNECT, {0, 0, 0, 0, 0, 0, 0, 0});
         p.ReadFrame(f, 5000);  // the reply
       },
       CKwNetwork::ERRNUM_FILE_REFUSED, "ended the session"},
      {"never confirms a small file", "small.bin",
       [](RawPeer& p) {
         kwnet::Frame f;
         p.ReadFrame(f);
         p.SendFrame(kwnet::FK_FILE_ACCEPT, 0, {});
         p.ReadFrame(f, 5000);
         p.Close();
       },
       CKwNetwork::ERRNUM_CONNECTION_LOST, "no confirmation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Serve(c.receiver);
    CKwNetwork s;
    Attach(s);
    kwsFilexferRequest req{};
    std::strcpy(req.fileName, c.file);
    std::strcpy(req.destDir, "/nowhere");
    bool timedOut = false;
    CTqError err = s.PutFileRequest(src.c_str(), &req, 30, timedOut);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(CKwNetwork::ErrorNumber(err), c.number) << err.AsString();
    EXPECT_NE(err.AsString().find(c.expect), std::string::npos) << err.AsString();
    EXPECT_FALSE(s.IsConnectionGood());
    server.join();
  }
}

// A receiver of this process may lend its session the handle of the folder
// it checked. The handle serves only a file for that very folder, the
// receive never closes it, and the next receive takes the loan whatever it
// receives: a receive refused before it reached the folder leaves no loan
// that a later receive could write through.
TEST_F(ClientWireTest, ALentFolderHandleServesOneReceiveIntoThatFolderOnly) {
  const std::string a = kit->Root("client1") + "/incoming/a";
  const std::string b = kit->Root("client1") + "/incoming/b";
  ASSERT_TRUE(kwtest::MakeFolders(a));
  ASSERT_TRUE(kwtest::MakeFolders(b));
  const std::vector<std::string> names = {"first.bin", "../refused.bin", "second.bin", "third.bin"};
  // The receiver's answers to each offer: the kinds of its frames, and the
  // text of its confirmation.
  std::vector<std::vector<uint8_t>> answers(names.size());
  std::vector<std::string> confirmations(names.size());
  Serve([&](RawPeer& peer) {
    for (size_t i = 0; i < names.size(); ++i) {
      kwsFilexferRequest req{};
      std::strcpy(req.fileName, names[i].c_str());
      std::strcpy(req.destDir, a.c_str());
      req.fileSize = names[i].size();
      std::vector<uint8_t> rec;
      kwxdr::Encode(KWS_FILEXFER_REQUEST, &req, rec);
      peer.SendFrame(kwnet::FK_XDR, KWS_FILEXFER_REQUEST, rec);
      kwnet::Frame f;
      if (!peer.ReadFrame(f)) return;
      answers[i].push_back(f.kind);
      if (f.kind != kwnet::FK_FILE_ACCEPT) continue;
      peer.SendFrame(kwnet::FK_FILE_DATA, 0, Bytes(names[i]));
      std::vector<uint8_t> end;
      kwnet::Writer w(end);
      w.U64(names[i].size());
      w.U32(kwnet::Crc32c(0, names[i].data(), names[i].size()));
      peer.SendFrame(kwnet::FK_FILE_END, 0, end);
      if (!peer.ReadFrame(f)) return;
      answers[i].push_back(f.kind);
      confirmations[i] = ErrorText(f);
    }
    kwnet::Frame f;
    peer.ReadFrame(f, 5000);  // until the client goes
  });
  CKwNetwork s;
  Attach(s);
  auto receive = [&s]() {
    unsigned long long id = 0;
    kwsDatabuf_v2 buf;
    kwsHostProtocolHeader hdr{};
    bool timedOut = false, written = false;
    CTqError err = s.ReceiveXDRMessage(id, buf, &hdr, 0, 30, timedOut);
    if (err.IsError() || id != KWS_FILEXFER_REQUEST) return false;
    err = s.PutFileResponseInternal(true, static_cast<kwsFilexferRequest*>(buf.getDataBuffer()),
                                    "mh", nullptr, nullptr, nullptr, 30, written);
    return !err.IsError() && written;
  };
  auto folderFd = [](const std::string& folder) {
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  };

  // A handle of another folder than the file's: not used.
  int bFd = folderFd(b);
  ASSERT_GE(bFd, 0);
  s.LendReceiveFolder(bFd, b);
  EXPECT_TRUE(receive());
  EXPECT_EQ(kwtest::ReadTextFile(a + "/first.bin"), "first.bin");
  EXPECT_FALSE(kwtest::PathExists(b + "/first.bin"));

  // Lent for a, taken by a refused receive; the handle number is then
  // another folder's, and the next receive, without a loan, still writes
  // into a.
  int aFd = folderFd(a);
  ASSERT_GE(aFd, 0);
  s.LendReceiveFolder(aFd, a);
  EXPECT_FALSE(receive());
  ASSERT_EQ(::close(aFd), 0);
  ASSERT_EQ(::dup2(bFd, aFd), aFd);  // aFd now names b
  EXPECT_TRUE(receive());
  EXPECT_EQ(kwtest::ReadTextFile(a + "/second.bin"), "second.bin");
  EXPECT_FALSE(kwtest::PathExists(b + "/second.bin"));
  ::close(aFd);

  // Lent for a and used: the file lands in a, and the handle is still the
  // lender's.
  aFd = folderFd(a);
  ASSERT_GE(aFd, 0);
  s.LendReceiveFolder(aFd, a);
  EXPECT_TRUE(receive());
  EXPECT_EQ(kwtest::ReadTextFile(a + "/third.bin"), "third.bin");
  struct stat st;
  EXPECT_EQ(::fstat(aFd, &st), 0) << "the receive closed the lent handle";
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ::close(aFd);
  ::close(bFd);
  s.Reset();
  server.join();
  using Kinds = std::vector<uint8_t>;
  const Kinds placed = {kwnet::FK_FILE_ACCEPT, kwnet::FK_FILE_DONE};
  EXPECT_EQ(answers, (std::vector<Kinds>{placed, {kwnet::FK_FILE_REFUSE}, placed, placed}));
  for (size_t i : {0u, 2u, 3u}) EXPECT_EQ(confirmations[i], "") << names[i];
}

}  // namespace
