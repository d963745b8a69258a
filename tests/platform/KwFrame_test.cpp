// The session wire format: CRC-32C check values, headers checked before any
// payload is trusted, bounded compressed payloads, the payload and memory
// budgets, and Connection's reads and sends on a loopback pair.
#include "platform/KwFrame.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/CKwNetwork.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwClock.h"
#include "platform/KwHostTable.h"
#include "platform/KwMemoryBudget.h"
#include "platform/KwMessages.h"
#include "platform/XMLEncoder.h"
#include "support/AnswerProbe.h"
#include "support/ApplianceAnswer.h"
#include "support/LoopbackConnection.h"
#include "support/RunProgram.h"
#include "support/SessionPair.h"
#include "support/SlowBuild.h"
#include "support/TempHostRoot.h"

namespace {

TEST(KwFrame, Crc32cMatchesTheStandardCheckValueOnEveryPath) {
  const std::string check = "123456789";
  EXPECT_EQ(kwnet::Crc32c(0, check.data(), check.size()), 0xE3069283u);
  EXPECT_EQ(kwnet::Crc32cPortable(0, check.data(), check.size()), 0xE3069283u);
  EXPECT_EQ(kwnet::Crc32c(0, nullptr, 0), 0u);

  // Any split into pieces, at any alignment, gives the same value on both paths.
  std::mt19937 rng(5);
  std::vector<uint8_t> data(100003);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  uint32_t whole = kwnet::Crc32cPortable(0, data.data(), data.size());
  EXPECT_EQ(kwnet::Crc32c(0, data.data(), data.size()), whole);
  for (size_t piece : {1u, 7u, 8u, 4095u, 65536u}) {
    uint32_t a = 0, b = 0;
    for (size_t off = 0; off < data.size(); off += piece) {
      size_t n = std::min(piece, data.size() - off);
      a = kwnet::Crc32c(a, data.data() + off, n);
      b = kwnet::Crc32cPortable(b, data.data() + off, n);
    }
    EXPECT_EQ(a, whole) << piece;
    EXPECT_EQ(b, whole) << piece;
  }
}

TEST(KwFrame, HeadersAreCheckedBeforeAnyPayloadIsTrusted) {
  uint8_t hdr[kwnet::kFrameHeaderSize];
  kwnet::PutHeader(hdr, kwnet::FK_XML, 0, 0x3c000000, 7, 1234);
  kwnet::Frame f;
  std::string why;
  ASSERT_TRUE(kwnet::ParseHeader(hdr, f, why)) << why;
  EXPECT_EQ(f.kind, kwnet::FK_XML);
  EXPECT_EQ(f.subsystemId, 0x3c000000u);
  EXPECT_EQ(f.msgId, 7u);
  EXPECT_EQ(f.wireLength, 1234u);

  struct Case {
    uint8_t kind;
    uint16_t flags;
    uint32_t length;
    const char* why;
  } cases[] = {
      {0, 0, 0, "unknown frame kind"},
      {99, 0, 0, "unknown frame kind"},
      {kwnet::FK_FILE_DATA, 0, 1024 * 1024 + 1, "oversized"},
      {kwnet::FK_HELLO, 0, 64 * 1024 + 1, "oversized"},
      {kwnet::FK_XML, 2, 10, "reserved"},
  };
  for (const Case& c : cases) {
    kwnet::PutHeader(hdr, c.kind, c.flags, 0, 0, c.length);
    EXPECT_FALSE(kwnet::ParseHeader(hdr, f, why)) << c.why;
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
  kwnet::PutHeader(hdr, kwnet::FK_XML, 0, 0, 0, 0);
  hdr[0] = 'X';
  EXPECT_FALSE(kwnet::ParseHeader(hdr, f, why));
  EXPECT_NE(why.find("magic"), std::string::npos);
  kwnet::PutHeader(hdr, kwnet::FK_XML, 0, 0, 0, 0);
  hdr[2] = 2;
  EXPECT_FALSE(kwnet::ParseHeader(hdr, f, why));
  EXPECT_NE(why.find("version"), std::string::npos);
}

TEST(KwFrame, CompressedPayloadsAreBoundedAndChecked) {
  std::string text(100000, 'a');
  std::vector<uint8_t> packed, out;
  ASSERT_TRUE(kwnet::CompressPayload(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                     packed, 1));
  EXPECT_LT(packed.size(), text.size());
  std::string why;
  ASSERT_TRUE(kwnet::DecompressPayload(packed.data(), packed.size(), 1 << 20, out, why)) << why;
  EXPECT_EQ(std::string(out.begin(), out.end()), text);
  // A bomb: more than the limit announced.
  EXPECT_FALSE(kwnet::DecompressPayload(packed.data(), packed.size(), 1000, out, why));
  EXPECT_NE(why.find("limit"), std::string::npos);
  // Within the limit, but more than zlib can make of the bytes sent: refused
  // before the announced size is allocated. The best real ratio passes.
  std::vector<uint8_t> liar(packed.begin(), packed.begin() + 16);
  liar[0] = 0x04;  // announces 64 MiB
  liar[1] = liar[2] = liar[3] = 0;
  EXPECT_FALSE(kwnet::DecompressPayload(liar.data(), liar.size(), 64u << 20, out, why));
  EXPECT_NE(why.find("can hold"), std::string::npos) << why;
  std::vector<uint8_t> zeros(8u << 20, 0), dense;
  ASSERT_TRUE(kwnet::CompressPayload(zeros.data(), zeros.size(), dense, 9));
  ASSERT_TRUE(kwnet::DecompressPayload(dense.data(), dense.size(), 64u << 20, out, why)) << why;
  EXPECT_EQ(out.size(), zeros.size());
  // Damaged stream, short input.
  packed[packed.size() / 2] ^= 0x55;
  EXPECT_FALSE(kwnet::DecompressPayload(packed.data(), packed.size(), 1 << 20, out, why));
  EXPECT_FALSE(kwnet::DecompressPayload(packed.data(), 3, 1 << 20, out, why));
  // Random bytes do not shrink: sent plain.
  std::vector<uint8_t> noise(4096);
  std::mt19937 rng(1);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  EXPECT_FALSE(kwnet::CompressPayload(noise.data(), noise.size(), packed, 1));

  // Texts read back only within their bounds.
  std::vector<uint8_t> p;
  kwnet::Writer w(p);
  w.Text("hello");
  kwnet::Reader r1(p.data(), p.size());
  std::string s;
  EXPECT_FALSE(r1.Text(s, 4));
  kwnet::Reader r2(p.data(), p.size() - 1);
  EXPECT_FALSE(r2.Text(s, 100));
  kwnet::Reader r3(p.data(), p.size());
  EXPECT_TRUE(r3.Text(s, 100));
  EXPECT_EQ(s, "hello");
  uint32_t past = 0;
  EXPECT_FALSE(r3.U32(past));  // nothing is left after the text
}

// A session of the host service reading what the test writes on the other
// end of a connected pair.
class FrameReader {
 public:
  // A session of the peer at address (the Mainhost when mainhost is set).
  explicit FrameReader(const std::string& address = "127.0.0.3", bool mainhost = false) {
    int sv[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    m_peer = sv[0];
    m_session = KwNetworkTestAccess::Accepted(sv[1], address, mainhost);
  }
  ~FrameReader() {
    if (m_sender.joinable()) {
      ::shutdown(m_peer, SHUT_RDWR);
      m_sender.join();
    }
    Join();
    if (m_peer >= 0) ::close(m_peer);
  }
  // Sends the header of a frame of length bytes and then sent bytes of its
  // payload (all of it when sent is length), on a thread of its own; a
  // later call waits for the earlier one.
  void SendInBackground(size_t length, size_t sent, uint8_t kind = kwnet::FK_XML) {
    JoinSender();
    m_sender = std::thread([this, length, sent, kind] {
      if (!SendHeader(kind, 0, length)) return;
      const std::vector<char> bytes(sent, 'b');
      Send(bytes.data(), bytes.size());
    });
  }
  // More payload bytes, on the thread.
  void SendMoreInBackground(size_t n) {
    JoinSender();
    m_sender = std::thread([this, n] {
      const std::vector<char> bytes(n, 'c');
      Send(bytes.data(), bytes.size());
    });
  }
  void JoinSender() {
    if (m_sender.joinable()) m_sender.join();
  }
  // Writes bytes as the peer (blocks while the session does not read).
  bool Send(const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      ssize_t w = ::send(m_peer, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  bool SendHeader(uint8_t kind, uint16_t flags, size_t length) {
    uint8_t hdr[kwnet::kFrameHeaderSize];
    kwnet::PutHeader(hdr, kind, flags, 0, 0, static_cast<uint32_t>(length));
    return Send(hdr, sizeof hdr);
  }
  void ClosePeer() {
    ::close(m_peer);
    m_peer = -1;
  }
  // Reads the next frame on a thread of its own.
  void Start(int timeoutSec, bool pieceExpected = false) {
    m_done = false;
    m_thread = std::thread([this, timeoutSec, pieceExpected] {
      m_error = KwNetworkTestAccess::Read(*m_session, m_frame, timeoutSec, pieceExpected);
      m_done = true;
    });
  }
  void Join() {
    if (m_thread.joinable()) m_thread.join();
  }
  bool Done() const { return m_done; }
  const CTqError& Error() const { return m_error; }
  kwnet::Frame& Frame() { return m_frame; }

 private:
  int m_peer = -1;
  std::unique_ptr<CKwNetwork> m_session;
  std::thread m_thread;
  std::thread m_sender;
  std::atomic<bool> m_done{false};
  CTqError m_error;
  kwnet::Frame m_frame;
};

// Waits (real time, up to 10 s) until the condition holds.
bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

TEST(KwFramePayloadBudget, APayloadHoldsTheBytesThatHaveArrivedUntilItIsGone) {
  KwMemoryBudget& budget = kwnet::PayloadBudget();
  const size_t before = budget.InUse();
  std::string text(3u << 20, 'x');
  for (size_t i = 0; i < text.size(); i += 4096) text[i] = static_cast<char>('a' + i % 26);
  {
    // Plain: a header holds nothing, a byte holds a byte, one third of the
    // payload holds one third.
    FrameReader r;
    r.Start(30);
    ASSERT_TRUE(r.SendHeader(kwnet::FK_XML, 0, text.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(budget.InUse(), before) << "a header alone took a share";
    ASSERT_TRUE(r.Send(text.data(), 1));
    EXPECT_TRUE(Eventually([&] { return budget.InUse() == before + 1; }))
        << budget.InUse() - before;
    ASSERT_TRUE(r.Send(text.data() + 1, (1u << 20) - 1));
    EXPECT_TRUE(Eventually([&] { return budget.InUse() == before + (1u << 20); }))
        << budget.InUse() - before;
    EXPECT_FALSE(r.Done());
    ASSERT_TRUE(r.Send(text.data() + (1u << 20), text.size() - (1u << 20)));
    r.Join();
    ASSERT_FALSE(r.Error().IsError()) << r.Error().AsString();
    EXPECT_EQ(std::string(r.Frame().payload.begin(), r.Frame().payload.end()), text);
    EXPECT_EQ(budget.InUse(), before + text.size());
    kwnet::Frame copy = r.Frame();  // copies share the one share
    r.Frame() = kwnet::Frame();
    EXPECT_EQ(budget.InUse(), before + text.size());
  }
  EXPECT_EQ(budget.InUse(), before);

  // Compressed: the packed bytes as they arrive, the inflated length once
  // they are all there, the inflated bytes once it is inflated.
  std::vector<uint8_t> packed;
  ASSERT_TRUE(kwnet::CompressPayload(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                     packed, 1));
  {
    FrameReader r;
    r.Start(30);
    ASSERT_TRUE(r.SendHeader(kwnet::FK_XML, kwnet::kFlagCompressed, packed.size()));
    ASSERT_TRUE(r.Send(packed.data(), 10));
    EXPECT_TRUE(Eventually([&] { return budget.InUse() == before + 10; }))
        << budget.InUse() - before;
    ASSERT_TRUE(r.Send(packed.data() + 10, packed.size() - 10));
    r.Join();
    ASSERT_FALSE(r.Error().IsError()) << r.Error().AsString();
    EXPECT_EQ(r.Frame().payload.size(), text.size());
    EXPECT_EQ(budget.InUse(), before + text.size());
  }
  EXPECT_EQ(budget.InUse(), before);

  // Given back when the frame does not arrive whole: the peer goes away, the
  // stream is corrupt, the announced length is a lie.
  std::vector<uint8_t> corrupt(packed.begin(), packed.end() - 8);  // the stream cut short
  std::vector<uint8_t> liar(packed.begin(), packed.begin() + 16);
  liar[0] = 0x00;  // 15 MiB from 12 bytes
  liar[1] = 0xf0;
  liar[2] = liar[3] = 0;
  struct Broken {
    const char* what;
    uint16_t flags;
    size_t announced;
    std::vector<uint8_t> sent;
    const char* expect;
  } broken[] = {
      {"peer gone", 0, text.size(), std::vector<uint8_t>(text.begin(), text.begin() + 4096),
       "went away"},
      {"corrupt", kwnet::kFlagCompressed, corrupt.size(), corrupt, "corrupt"},
      {"liar", kwnet::kFlagCompressed, liar.size(), liar, "can hold"},
  };
  for (const Broken& b : broken) {
    SCOPED_TRACE(b.what);
    FrameReader r;
    r.Start(30);
    ASSERT_TRUE(r.SendHeader(kwnet::FK_XML, b.flags, b.announced));
    ASSERT_TRUE(r.Send(b.sent.data(), b.sent.size()));
    r.ClosePeer();
    r.Join();
    ASSERT_TRUE(r.Error().IsError());
    EXPECT_NE(r.Error().AsString().find(b.expect), std::string::npos) << r.Error().AsString();
    EXPECT_EQ(budget.InUse(), before);
  }
}

TEST(KwFramePayloadBudget, ALargeFrameWaitsForRoomAndIsRefusedWithoutIt) {
  KwMemoryBudget& budget = kwnet::PayloadBudget();
  KwBudgetHold everything;
  ASSERT_TRUE(everything.Take(budget, budget.Total(), 5000));
  ASSERT_EQ(budget.InUse(), budget.Total());
  const std::vector<uint8_t> piece(1u << 20, 'p');

  // No room within its deadline: refused, nothing of what arrived copied in.
  {
    FrameReader r;
    r.Start(1);
    ASSERT_TRUE(r.SendHeader(kwnet::FK_XML, 0, piece.size()));
    ASSERT_TRUE(r.Send(piece.data(), 100000));
    r.Join();
    ASSERT_TRUE(r.Error().IsError());
    EXPECT_EQ(r.Error().GetErrorCode(), CKwNetwork::E_TOO_LARGE) << r.Error().AsString();
    EXPECT_NE(r.Error().AsString().find("no room to read its 1048576 bytes"), std::string::npos)
        << r.Error().AsString();
    EXPECT_EQ(budget.InUse(), budget.Total());
  }
  // Small frames, and a file piece the session asked for, are read at once.
  {
    FrameReader r;
    r.Start(30);
    ASSERT_TRUE(r.SendHeader(kwnet::FK_XML, 0, 100000));
    ASSERT_TRUE(r.Send(piece.data(), 100000));
    r.Join();
    EXPECT_FALSE(r.Error().IsError()) << r.Error().AsString();
    r.Start(30, true);
    ASSERT_TRUE(r.SendHeader(kwnet::FK_FILE_DATA, 0, piece.size()));
    ASSERT_TRUE(r.Send(piece.data(), piece.size()));
    r.Join();
    EXPECT_FALSE(r.Error().IsError()) << r.Error().AsString();
    EXPECT_EQ(r.Frame().payload.size(), piece.size());
  }
  // A frame that waits is read once room is given back.
  FrameReader r;
  r.Start(30);
  r.SendInBackground(piece.size(), piece.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(r.Done());
  everything.Release();
  r.Join();
  EXPECT_FALSE(r.Error().IsError()) << r.Error().AsString();
  EXPECT_EQ(budget.InUse(), piece.size());
}

// Frames of several peers (each a session of the host service reading what
// the test sends as that peer): one peer's sessions hold at most their cap
// together, the others' at most what is not kept for the Mainhost, and the
// Mainhost's frames find room however full the rest is.
TEST(KwFramePayloadBudget, PeersHoldWithinTheirCapsAndTheMainhostKeepsItsPart) {
  KwMemoryBudget& budget = kwnet::PayloadBudget();
  ASSERT_EQ(budget.InUse(), 0u);
  const size_t cap = kwnet::kPeerPayloadShare;
  const size_t large = kwnet::kMaxXmlPayload;  // each peer's frame, all but its last byte sent
  ASSERT_EQ(large, cap);
  ASSERT_EQ(budget.Total() - kwnet::kMainhostPayloadReserve, 4 * cap);
  const size_t small = 1u << 20;  // above what is read without waiting
  const char* const peers[] = {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.8"};
  std::vector<std::unique_ptr<FrameReader>> held;
  for (const char* peer : peers) {
    held.emplace_back(new FrameReader(peer));
    held.back()->Start(kwtest::RealLimit(60));
    held.back()->SendInBackground(large, large - 1);
    // The first four fill the part of the other peers, the fifth finds none.
    if (held.size() < 5) {
      ASSERT_TRUE(Eventually([&] { return budget.InUseBy(peer) == large - 1; }))
          << peer << " holds " << budget.InUseBy(peer);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(budget.InUseBy(peers[4]), small) << "the part kept for the Mainhost was taken";

  // A second frame of the first peer waits for its peer's cap; the
  // Mainhost's is read at once.
  FrameReader second(peers[0]);
  second.Start(kwtest::RealLimit(60));
  second.SendInBackground(small, small);
  FrameReader mainhost("127.0.0.7", true);
  mainhost.Start(kwtest::RealLimit(60));
  mainhost.SendInBackground(small, small);
  mainhost.Join();
  EXPECT_FALSE(mainhost.Error().IsError()) << mainhost.Error().AsString();
  EXPECT_FALSE(second.Done());
  EXPECT_LE(budget.InUseBy(peers[0]), cap);
  mainhost.Frame() = kwnet::Frame();

  // Once the fourth peer's frame is whole and gone, the fifth peer's frame
  // takes its room; the first peer's second frame still waits for its own
  // peer's first.
  held[3]->SendMoreInBackground(1);
  held[3]->Join();
  ASSERT_FALSE(held[3]->Error().IsError()) << held[3]->Error().AsString();
  held[3]->Frame() = kwnet::Frame();
  EXPECT_TRUE(Eventually([&] { return budget.InUseBy(peers[4]) == large - 1; }));
  EXPECT_FALSE(second.Done());
  held[0]->SendMoreInBackground(1);
  held[0]->Join();
  ASSERT_FALSE(held[0]->Error().IsError()) << held[0]->Error().AsString();
  held[0]->Frame() = kwnet::Frame();
  second.Join();
  EXPECT_FALSE(second.Error().IsError()) << second.Error().AsString();
  EXPECT_EQ(second.Frame().payload.size(), small);
  second.Frame() = kwnet::Frame();
  for (size_t i : {1, 2, 4}) {
    held[i]->SendMoreInBackground(1);
    held[i]->Join();
    EXPECT_FALSE(held[i]->Error().IsError()) << held[i]->Error().AsString();
  }
  held.clear();
  EXPECT_EQ(budget.InUse(), 0u);
}

TEST(KwFramePayloadBudget, FramesThatWaitForEachOtherStillArrive) {
  // Two frames of one peer, each within its cap but not together, arrive
  // half each: each holds what arrived and waits for room the other holds.
  // The older one goes on, and the younger once the older is gone.
  KwMemoryBudget& budget = kwnet::PayloadBudget();
  ASSERT_EQ(budget.InUse(), 0u);
  const size_t length = kwnet::kPeerPayloadShare * 3 / 4;
  FrameReader older("127.0.0.3");
  FrameReader younger("127.0.0.3");
  older.Start(kwtest::RealLimit(20));
  older.SendInBackground(length, length / 2);
  older.JoinSender();
  ASSERT_TRUE(Eventually([&] { return budget.InUse() == length / 2; })) << budget.InUse();
  younger.Start(kwtest::RealLimit(20));
  younger.SendInBackground(length, length / 2);
  younger.JoinSender();
  ASSERT_TRUE(Eventually([&] { return budget.InUse() == length; })) << budget.InUse();
  older.SendMoreInBackground(length - length / 2);
  younger.SendMoreInBackground(length - length / 2);
  older.Join();
  ASSERT_FALSE(older.Error().IsError()) << older.Error().AsString();
  EXPECT_EQ(older.Frame().payload.size(), length);
  EXPECT_FALSE(younger.Done());
  older.Frame() = kwnet::Frame();
  younger.Join();
  ASSERT_FALSE(younger.Error().IsError()) << younger.Error().AsString();
  EXPECT_EQ(younger.Frame().payload.size(), length);
  younger.Frame() = kwnet::Frame();
  EXPECT_EQ(budget.InUse(), 0u);
}

TEST(KwFramePayloadBudget, LargePayloadStorageIsResidentOnlyWhereWrittenAndGoesBackAtOnce) {
  const size_t n = 16u << 20;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages(n / page + 1);
  // Whole pages from the start of the bytes: resident ones (-1 when some
  // are not mapped at all).
  auto resident = [&](const void* p, size_t pageCount) {
    void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) & ~(page - 1));
    if (::mincore(start, pageCount * page, pages.data()) != 0) return -1L;
    long count = 0;
    for (size_t i = 0; i < pageCount; ++i) count += pages[i] & 1;
    return count;
  };
  const uint8_t* where = nullptr;
  {
    kwnet::PayloadBytes bytes;
    bytes.resize(n);  // room for the announced length
    where = bytes.data();
    EXPECT_EQ(resident(where, n / page), 0);
    std::memset(bytes.data(), 1, 1u << 20);  // what has arrived
    EXPECT_LE(resident(where, n / page), static_cast<long>((1u << 20) / page + 1));
  }
  // Unmapped as soon as the payload is gone.
  EXPECT_EQ(resident(where, n / page), -1);
  EXPECT_EQ(errno, ENOMEM);
}

TEST(KwMemoryBudget, TakersWaitForRoomAndALargeOneGoesAlone) {
  KwMemoryBudget budget(100);
  KwBudgetHold a;
  ASSERT_TRUE(a.Take(budget, 60, 0));
  KwBudgetHold b;
  EXPECT_FALSE(b.Take(budget, 60, 20));  // no room within the wait
  EXPECT_EQ(budget.InUse(), 60u);
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    KwBudgetHold c;
    got = c.Take(budget, 60, -1);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got);
  a.Release();  // room: the waiter takes and gives back
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(budget.InUse(), 0u);
  // More than everything: only alone.
  ASSERT_TRUE(a.Take(budget, 10, 0));
  EXPECT_FALSE(b.Take(budget, 500, 0));
  a.Release();
  EXPECT_TRUE(b.Take(budget, 500, 0));
  EXPECT_EQ(budget.InUse(), 500u);
}

// Peers that filled the budget with small frames, taken at once whatever the
// limits, leave the Mainhost its reserve: budget 100, a peer's cap 40, 20
// kept for the Mainhost, others holding 90.
// Answers take turns before they are gathered: one is gathered at a time;
// the next waits while the answers in flight fill the answers' room, and a
// larger one than the room is built when no other is in flight; they go in
// the order they asked; a wait that ends first takes nothing. The shares
// gathered count in the budget as any other.
TEST(KwMemoryBudget, AnswersTakeTurnsInTheOrderTheyAsked) {
  KwMemoryBudget budget(100, 100, 0, 50);
  KwBudgetHold a, b, c;
  ASSERT_TRUE(a.TakeAnswerTurn(budget, 0));
  EXPECT_FALSE(b.TakeAnswerTurn(budget, 0)) << "two answers gathered at once";
  a.AnswerGathered(30);
  EXPECT_EQ(budget.InUse(), 30u);
  EXPECT_EQ(budget.AnswersInUse(), 30u);
  ASSERT_TRUE(b.TakeAnswerTurn(budget, 0)) << "room was left beside the answer in flight";
  b.AnswerGathered(400);  // larger than the room and the budget
  b.AnswerGathered(400);  // once
  EXPECT_EQ(budget.InUse(), 430u);
  EXPECT_FALSE(c.TakeAnswerTurn(budget, 0)) << "the room is spent";
  a.Release();
  EXPECT_FALSE(c.TakeAnswerTurn(budget, 0)) << "the large answer is in flight";
  // Two wait for their turn; the first to ask goes first once b is gone.
  std::vector<int> order;
  std::mutex orderMu;
  auto ask = [&](int who, KwBudgetHold& hold) {
    ASSERT_TRUE(hold.TakeAnswerTurn(budget, -1));
    std::lock_guard<std::mutex> lock(orderMu);
    order.push_back(who);
  };
  KwBudgetHold d, e;
  std::thread first(ask, 1, std::ref(d));
  while (budget.AnswersWaiting() < 1) std::this_thread::yield();
  std::thread second(ask, 2, std::ref(e));
  while (budget.AnswersWaiting() < 2) std::this_thread::yield();
  b.Release();
  first.join();
  EXPECT_EQ(budget.AnswersWaiting(), 1u) << "the second went while the first was gathered";
  d.AnswerGathered(10);
  second.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  e.Release();  // given back before it was gathered: the next may go
  EXPECT_TRUE(c.TakeAnswerTurn(budget, 0));
  c.Release();
  d.Release();
  EXPECT_EQ(budget.InUse(), 0u);
  EXPECT_EQ(budget.AnswersInUse(), 0u);
}

// The Mainhost's answers take their turns in a queue of their own, with a
// room of their own: a peer's answer that fills the peers' room (a send that
// does not end) holds no answer of the Mainhost. Every other peer has one
// answer waiting or in flight at a time: a second is refused at once (not at
// the end of its wait), until the first is gone. A queue holds at most
// kMaxAnswersWaiting waiting answers; one more is refused at once.
TEST(KwMemoryBudget, TheMainhostsAnswersHaveTheirQueueAndAPeerOneAtATime) {
  KwMemoryBudget budget(100, 100, 0, 50);
  const KwBudgetParty peerA{"127.0.0.3", false}, peerB{"127.0.0.4", false};
  const KwBudgetParty mainhost{"127.0.0.7", true};
  KwAnswerRefusal why = KwAnswerRefusal::kNone;
  KwBudgetHold a, again, b, m, m2;
  ASSERT_TRUE(a.TakeAnswerTurn(budget, 0, peerA, &why));
  EXPECT_EQ(why, KwAnswerRefusal::kNone);
  a.AnswerGathered(60);  // past the room
  EXPECT_FALSE(again.TakeAnswerTurn(budget, 100, peerA, &why));
  EXPECT_EQ(why, KwAnswerRefusal::kPeerHasOne);
  EXPECT_FALSE(b.TakeAnswerTurn(budget, 0, peerB, &why));
  EXPECT_EQ(why, KwAnswerRefusal::kWaitEnded);
  ASSERT_TRUE(m.TakeAnswerTurn(budget, 0, mainhost, &why)) << "behind a peer's answer";
  m.AnswerGathered(60);
  EXPECT_EQ(budget.AnswersInUse(), 120u);
  // The Mainhost's own room is spent now; the Mainhost is not held to one.
  EXPECT_FALSE(m2.TakeAnswerTurn(budget, 0, mainhost, &why));
  EXPECT_EQ(why, KwAnswerRefusal::kWaitEnded);

  // A full queue of the peers: one more is refused at once.
  std::vector<std::thread> waiting;
  std::atomic<size_t> served{0};
  for (size_t i = 0; i < KwMemoryBudget::kMaxAnswersWaiting; ++i)
    waiting.emplace_back([&, i] {
      KwBudgetHold hold;
      const KwBudgetParty party{"127.0.1." + std::to_string(i), false};
      if (hold.TakeAnswerTurn(budget, -1, party)) ++served;
    });
  while (budget.AnswersWaiting() < KwMemoryBudget::kMaxAnswersWaiting) std::this_thread::yield();
  EXPECT_FALSE(b.TakeAnswerTurn(budget, 100, peerB, &why));
  EXPECT_EQ(why, KwAnswerRefusal::kQueueFull);
  // The Mainhost's queue is not the peers'.
  m.Release();
  EXPECT_TRUE(m2.TakeAnswerTurn(budget, 0, mainhost, &why));
  m2.Release();

  // A's answer gone: the waiting ones go one by one, then A may ask again.
  a.Release();
  for (std::thread& t : waiting) t.join();
  EXPECT_EQ(served.load(), KwMemoryBudget::kMaxAnswersWaiting);
  EXPECT_TRUE(again.TakeAnswerTurn(budget, 0, peerA, &why));
  again.Release();
  EXPECT_EQ(budget.InUse(), 0u);
  EXPECT_EQ(budget.AnswersInUse(), 0u);
}

TEST(KwMemoryBudget, TheMainhostGetsItsReserveWhenOthersFilledTheBudgetAtOnce) {
  KwMemoryBudget budget(100, 40, 20);
  KwBudgetHold a, b, c;
  a.Begin(budget, {"127.0.0.3", false});
  a.GrowNow(40);
  b.Begin(budget, {"127.0.0.4", false});
  b.GrowNow(40);
  c.Begin(budget, {"127.0.0.5", false});
  c.GrowNow(10);
  ASSERT_EQ(budget.InUse(), 90u);
  KwBudgetHold other;
  other.Begin(budget, {"127.0.0.6", false});
  EXPECT_FALSE(other.Grow(15, 0)) << "a peer took room beyond the budget";
  KwBudgetHold mainhost;
  mainhost.Begin(budget, {"127.0.0.7", true});
  EXPECT_TRUE(mainhost.Grow(15, 0)) << "the Mainhost's frame found no room in its reserve";
  EXPECT_EQ(budget.InUse(), 105u);
  // Past its reserve, with the budget spent, the Mainhost waits as well.
  EXPECT_FALSE(mainhost.Grow(10, 0));
  a.Release();
  EXPECT_TRUE(mainhost.Grow(10, 0));
}

// A session pair on a socket pair: the serving side and the side that asked.
struct SessionPair {
  std::unique_ptr<CKwNetwork> serving, asking;
  SessionPair() {
    int sv[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    serving = KwNetworkTestAccess::Accepted(sv[0]);
    asking = KwNetworkTestAccess::Attached(sv[1]);
  }
};

UpdatePatches::GenericResponse AnswerOf(const std::string& text) {
  UpdatePatches::GenericResponse m;
  m.setErrorCode(0);
  m.setErrorMessage(text);
  return m;
}

// An answer longer than an XML frame may be on the wire goes compressed when
// that makes it fit, and the side that asked takes it whole; one that does
// not fit even compressed, or whose text is longer than an answer may be,
// ends the session with an error that the asking side reads at once, naming
// the limit it is over. A request that long fails where it is made, and
// nothing of it is sent.
TEST(KwSessionLimits, AnAnswerOverTheWireLimitGoesCompressedOrEndsTheSessionWithAnError) {
  SessionPair pair;
  CKwNetwork* serving = pair.serving.get();
  CKwNetwork* asking = pair.asking.get();
  // Compressible: 40 MB of one letter. The answer is the serving thread's:
  // it holds its share of the message budget until it is gone, as in a
  // service of its own.
  CTqError sent;
  std::thread serve([&] {
    UpdatePatches::GenericResponse large = AnswerOf(std::string(40u << 20, 'a'));
    sent = serving->SendXMLMessage(&large, 0, kwtest::RealLimit(60));
  });
  std::unique_ptr<CNMessageBase> got;
  CTqError received = asking->ReceiveXMLMessage(got, kwtest::RealLimit(60));
  serve.join();
  ASSERT_FALSE(sent.IsError()) << sent.AsString();
  ASSERT_FALSE(received.IsError()) << received.AsString();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->getstring(UpdatePatches::GenericResponse::kFieldErrorMessage).size(), 40u << 20);
  got.reset();

  // A request of that size is refused before anything is sent: the next
  // frame the serving side reads is the small one that follows.
  {
    UpdatePatches::GenericResponse large = AnswerOf(std::string(40u << 20, 'a'));
    EXPECT_EQ(asking->SendXMLMessage(&large, 0, 60).GetErrorCode(), CKwNetwork::E_TOO_LARGE);
  }
  UpdatePatches::GenericResponse small = AnswerOf("small");
  ASSERT_FALSE(asking->SendXMLMessage(&small, 0, 60).IsError());
  std::unique_ptr<CNMessageBase> request;
  ASSERT_FALSE(serving->ReceiveXMLMessage(request, 60).IsError());
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->getstring(UpdatePatches::GenericResponse::kFieldErrorMessage), "small");

  // Answers that cannot be sent, each on a session of its own.
  const size_t wireLimit = 16u << 20;     // an XML frame's payload on the wire
  const size_t answerLimit = 256u << 20;  // an answer's text
  std::mt19937 rng(7);
  const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  struct Refusal {
    const char* what;
    std::function<std::unique_ptr<CNMessageBase>()> make;
    size_t limit;
    bool compressed;
  } refusals[] = {
      // Incompressible beyond the wire limit: 6 bits of every byte are random.
      {"incompressible",
       [&] {
         std::string noise(wireLimit * 3 / 2, ' ');
         for (char& c : noise) c = letters[rng() % 64];
         return std::unique_ptr<CNMessageBase>(new UpdatePatches::GenericResponse(AnswerOf(noise)));
       },
       wireLimit, true},
      // A text longer than an answer may be, in texts of a MiB.
      {"longer than an answer",
       [&] {
         auto m = std::make_unique<UpdatePatches::CacheOpReq>();
         std::vector<std::string>* texts = m->makeObsoleteFolderList();
         for (size_t i = 0; i <= answerLimit / (1u << 20); ++i) texts->emplace_back(1u << 20, 'a');
         return std::unique_ptr<CNMessageBase>(std::move(m));
       },
       answerLimit, false},
  };
  for (const Refusal& r : refusals) {
    SessionPair refused;
    std::unique_ptr<CNMessageBase> tooLarge = r.make();
    sent = refused.serving->SendXMLMessage(tooLarge.get(), 0, 60);
    tooLarge.reset();
    EXPECT_EQ(sent.GetErrorCode(), CKwNetwork::E_TOO_LARGE) << r.what << ": " << sent.AsString();
    const std::string named = "exceeds the limit of " + std::to_string(r.limit) + " bytes";
    EXPECT_NE(sent.AsString().find(named), std::string::npos) << r.what << ": " << sent.AsString();
    EXPECT_EQ(sent.AsString().find("compressed as well") != std::string::npos, r.compressed)
        << r.what << ": " << sent.AsString();
    const auto start = std::chrono::steady_clock::now();
    received = refused.asking->ReceiveXMLMessage(got, 60);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << r.what;
    EXPECT_EQ(received.GetErrorCode(), CKwNetwork::E_TOO_LARGE)
        << r.what << ": " << received.AsString();
    EXPECT_NE(received.AsString().find("no answer can be sent"), std::string::npos)
        << r.what << ": " << received.AsString();
    EXPECT_NE(received.AsString().find(named), std::string::npos) << r.what;
    EXPECT_FALSE(refused.serving->IsConnectionGood()) << r.what;
    EXPECT_FALSE(refused.asking->IsConnectionGood()) << r.what;
  }
}

// Reads one frame whole from the socket: its header, then its payload.
bool ReadRawFrame(int fd, kwnet::Frame& frame, std::string& payload) {
  auto readAll = [fd](void* to, size_t n) {
    uint8_t* p = static_cast<uint8_t*>(to);
    while (n > 0) {
      const ssize_t got = ::recv(fd, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  };
  uint8_t hdr[kwnet::kFrameHeaderSize];
  std::string why;
  if (!readAll(hdr, sizeof hdr) || !kwnet::ParseHeader(hdr, frame, why)) return false;
  payload.resize(frame.wireLength);
  return readAll(&payload[0], payload.size());
}

using kwtest::ApplianceAnswer;

// However it is made, the frame of an answer is the frame of its whole text
// as peers read it: the plain text when it fits the wire and the session does
// not compress, else zlib's stream of the whole text at level 1 behind its
// length. While a large answer is sent it is counted in the message budget,
// itself (its footprint) and the buffers of its frame (at least the bytes the
// frame holds), before it is gone; and it gives its share back when it is.
TEST(KwSessionLimits, AnAnswerGoesAsTheFrameOfItsWholeText) {
  const size_t wireLimit = 16u << 20;
  struct Row {
    const char* what;
    bool compress;
    size_t files;
  } rows[] = {
      {"a short answer", false, 2},
      {"a short answer, the session compressing", true, 20},
      {"a list longer than the wire", false, 60000},
      {"the same, the session compressing", true, 60000},
  };
  for (const Row& row : rows) {
    int sv[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // A small buffer: the sender of a large answer waits for the reader.
    const int buffer = 16 * 1024;
    ASSERT_EQ(::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer), 0);
    std::unique_ptr<CKwNetwork> serving = KwNetworkTestAccess::Accepted(sv[0]);
    serving->SetDataCompression(row.compress);
    std::unique_ptr<CNMessageBase> answer = ApplianceAnswer(row.files);
    std::string text;
    ASSERT_FALSE(kwxml::Encode(*answer, text).IsError());
    std::vector<uint8_t> packed;
    const bool expectPacked = ((row.compress && text.size() >= 512) || text.size() > wireLimit) &&
                              kwnet::CompressPayload(reinterpret_cast<const uint8_t*>(text.data()),
                                                     text.size(), packed, 1, wireLimit);
    const std::string expected = expectPacked ? std::string(packed.begin(), packed.end()) : text;
    const size_t names = row.files * 272;  // what the names hold at least
    const size_t charged = answer->footprint() + expected.size();

    const size_t before = KwMessageBudget().InUse();
    CTqError sent;
    std::thread serve([&] {
      std::unique_ptr<CNMessageBase> sending = std::move(answer);
      sent = serving->SendXMLMessage(sending.get(), 0, kwtest::RealLimit(60));
    });
    if (names > kSmallMessageShare) {
      // The sender waits for the reader (the socket's buffer is full).
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::seconds(kwtest::RealLimit(20));
      while (KwMessageBudget().InUse() < before + charged &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_GE(charged, names) << row.what;
      EXPECT_GE(KwMessageBudget().InUse(), before + charged) << row.what;
    }
    kwnet::Frame frame;
    std::string payload;
    EXPECT_TRUE(ReadRawFrame(sv[1], frame, payload)) << row.what;
    serve.join();
    ::close(sv[1]);
    ASSERT_FALSE(sent.IsError()) << row.what << ": " << sent.AsString();
    EXPECT_EQ(frame.kind, kwnet::FK_XML) << row.what;
    EXPECT_EQ(frame.flags, expectPacked ? kwnet::kFlagCompressed : 0) << row.what;
    EXPECT_EQ(payload.size(), expected.size()) << row.what;
    EXPECT_TRUE(payload == expected) << row.what;
    EXPECT_EQ(KwMessageBudget().InUse(), before) << row.what;
  }
}

// Reads one frame from fd in pieces of 16 KiB, each after a pause of pauseMs
// (real time); false on a failure or the end.
bool ReadFrameSlowly(int fd, int pauseMs) {
  uint8_t hdr[kwnet::kFrameHeaderSize];
  size_t got = 0;
  while (got < sizeof hdr) {
    const ssize_t n = ::recv(fd, hdr + got, sizeof hdr - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  kwnet::Frame frame;
  std::string why;
  if (!kwnet::ParseHeader(hdr, frame, why)) return false;
  std::vector<uint8_t> piece(16 * 1024);
  for (size_t left = frame.wireLength; left > 0;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    const ssize_t n = ::recv(fd, piece.data(), std::min(left, piece.size()), 0);
    if (n <= 0) return false;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// As the send of a large message ends, its frame's buffers' share goes back,
// before the message itself is gone; its own memory stays counted until it is
// gone (the heap is trimmed after it is freed). An answer whose send failed
// gives its turn and its room among the answers back at once: the next answer
// takes its turn, although the room allows none beside one in flight. A peer that takes no byte of
// an answer for the stall limit (UpdateFlags / nAnswerStallTimeOutInSec, host time) ends the
// session: the send fails naming the limit, and the turn goes back at once; a peer that reads
// slowly, but reads, takes its answer whole, however much longer than the limit the whole send
// takes.
TEST(KwSessionLimits, AnAnswersShareGoesBackAsItsSendEndsAndAStalledSendEndsTheSession) {
  kwtest::TempHostRoot host;
  ASSERT_TRUE(kwregistry::SeedNumber("UpdateFlags", "nAnswerStallTimeOutInSec", 100));
  const double oldScale = kwclock::Scale();
  kwclock::SetScale(0.01);  // the stall limit: a second of real time
  KwMemoryBudget& budget = KwMessageBudget();
  budget.SetAnswerRoom(1);   // an answer in flight leaves no room beside it
  budget.SetAnswerShare(0);  // and no share is kept for small answers
  enum Reader { kReads, kReadsSlowly, kNeverReads };
  const struct {
    const char* what;
    bool answer;
    Reader reader;
  } rows[] = {
      {"an answer read at once", true, kReads},
      {"an answer read slowly (about two seconds)", true, kReadsSlowly},
      {"an answer never read", true, kNeverReads},
      {"another large message", false, kReads},
  };
  for (const auto& row : rows) {
    int sv[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    const int buffer = 16 * 1024;
    ASSERT_EQ(::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer), 0);
    // A reader whose answer stopped coming does not wait for ever.
    const struct timeval patience = {10, 0};
    ASSERT_EQ(::setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
    std::unique_ptr<CKwNetwork> serving = KwNetworkTestAccess::Accepted(sv[0]);
    // About 600 KB of text, sent as it is: 37 pieces of the slow reader.
    std::unique_ptr<CNMessageBase> answer = ApplianceAnswer(2000);
    const size_t before = budget.InUse();
    if (row.answer) {
      ASSERT_TRUE(answer->takeAnswerTurn(budget, 0)) << row.what;
      answer->answerGathered();
    }
    CTqError sent;
    std::thread serve([&] { sent = serving->SendXMLMessage(answer.get(), 0, 1200); });
    bool read = false;
    if (row.reader == kReads) {
      kwnet::Frame frame;
      std::string payload;
      read = ReadRawFrame(sv[1], frame, payload);
    } else if (row.reader == kReadsSlowly) {
      read = ReadFrameSlowly(sv[1], 50);
    }
    serve.join();
    ::close(sv[1]);
    // The answer is still here.
    if (row.reader == kNeverReads) {
      EXPECT_EQ(sent.GetErrorCode(), CKwNetwork::E_INACTIVE) << row.what << ": " << sent.AsString();
      EXPECT_NE(
          sent.AsString().find("took no byte of the XML message for [100] s "
                               "(UpdateFlags/nAnswerStallTimeOutInSec): the session is ended"),
          std::string::npos)
          << sent.AsString();
      EXPECT_FALSE(serving->IsConnectionGood()) << row.what;
    } else {
      EXPECT_TRUE(read) << row.what;
      EXPECT_FALSE(sent.IsError()) << row.what << ": " << sent.AsString();
    }
    if (row.reader == kNeverReads) {
      EXPECT_EQ(budget.AnswersInUse(), 0u) << row.what;
      KwBudgetHold next;
      EXPECT_TRUE(next.TakeAnswerTurn(budget, 0))
          << row.what << ": the failed answer holds its turn";
    }
    // Its memory is counted until it is gone; its frame's buffers are gone.
    EXPECT_EQ(budget.InUse(), before + answer->footprint()) << row.what;
    answer.reset();
    EXPECT_EQ(budget.InUse(), before) << row.what;
  }
  budget.SetAnswerShare(kAnswerShare);
  budget.SetAnswerRoom(kAnswerRoom);
  kwclock::SetScale(oldScale);
}

// How a peer on the other end of a TCP connection reads an answer's frame.
enum class PeerPace { kSteadily, kNever, kSomeThenStops };

// Reads the frame on fd as the pace says, a KiB each second of host time
// (kSomeThenStops: 64 KiB of the payload, then no more until the sender gives
// up, stopped set); the bytes of the payload read.
size_t ReadAnswerAtPace(int fd, PeerPace pace, const std::atomic<bool>& stopped) {
  if (pace == PeerPace::kNever) return 0;
  uint8_t hdr[kwnet::kFrameHeaderSize];
  size_t got = 0;
  while (got < sizeof hdr) {
    const ssize_t n = ::recv(fd, hdr + got, sizeof hdr - got, 0);
    if (n <= 0) return 0;
    got += static_cast<size_t>(n);
  }
  kwnet::Frame frame;
  std::string why;
  if (!kwnet::ParseHeader(hdr, frame, why)) return 0;
  const size_t most = pace == PeerPace::kSteadily ? frame.wireLength : 64 * 1024;
  std::vector<uint8_t> piece(1024);
  size_t read = 0;
  while (read < most) {
    kwclock::SleepMs(1000);
    const ssize_t n = ::recv(fd, piece.data(), std::min(most - read, piece.size()), 0);
    if (n <= 0) break;
    read += static_cast<size_t>(n);
  }
  while (pace == PeerPace::kSomeThenStops && !stopped) kwclock::SleepMs(1000);
  return read;
}

// The stall limit of an answer's send (UpdateFlags / nAnswerStallTimeOutInSec)
// is judged by what the peer takes, not by what the socket accepts: over TCP
// on loopback, with a send buffer that wakes the writer only once a large
// part of it has drained (far more than a slow reader takes within the
// limit), a peer reading a KiB each second takes the whole answer; one that
// reads nothing is ended with the line of a peer that took no byte; one that
// reads 64 KiB and stops is ended with a line naming what it took. Host time
// runs a hundred times faster: the limit, 50 s, is half a second of real
// time; the slow reader takes its 600 KB in about six seconds.
TEST(KwSessionLimits, AStallIsJudgedByWhatThePeerTakes) {
  kwtest::TempHostRoot host;
  ASSERT_TRUE(kwregistry::SeedNumber("UpdateFlags", "nAnswerStallTimeOutInSec", 50));
  const double oldScale = kwclock::Scale();
  kwclock::SetScale(0.01);
  const struct {
    const char* what;
    PeerPace pace;
  } rows[] = {
      {"a peer reading a KiB a second", PeerPace::kSteadily},
      {"a peer that reads nothing", PeerPace::kNever},
      {"a peer that reads 64 KiB and stops", PeerPace::kSomeThenStops},
  };
  for (const auto& row : rows) {
    int servingFd = -1, peerFd = -1;
    ASSERT_TRUE(kwtest::LoopbackConnection(192 * 1024, 4096, servingFd, peerFd)) << row.what;
    // A reader whose answer stopped coming does not wait for ever.
    const struct timeval patience = {10, 0};
    ASSERT_EQ(::setsockopt(peerFd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
    std::unique_ptr<CKwNetwork> serving = KwNetworkTestAccess::Accepted(servingFd);
    std::unique_ptr<CNMessageBase> answer = ApplianceAnswer(2000);
    std::string text;
    ASSERT_FALSE(kwxml::Encode(*answer, text).IsError());
    CTqError sent;
    std::atomic<bool> stopped{false};
    std::thread serve([&] {
      sent = serving->SendXMLMessage(answer.get(), 0, 100000);
      stopped = true;
    });
    const size_t read = ReadAnswerAtPace(peerFd, row.pace, stopped);
    serve.join();
    ::close(peerFd);
    const std::string said = sent.AsString();
    const std::string limit = "s (UpdateFlags/nAnswerStallTimeOutInSec): the session is ended";
    switch (row.pace) {
      case PeerPace::kSteadily:
        EXPECT_FALSE(sent.IsError()) << row.what << ": " << said;
        EXPECT_EQ(read, text.size()) << row.what;
        break;
      case PeerPace::kNever:
        EXPECT_EQ(sent.GetErrorCode(), CKwNetwork::E_INACTIVE) << row.what << ": " << said;
        EXPECT_NE(said.find("took no byte of the XML message for [50] " + limit), std::string::npos)
            << said;
        break;
      case PeerPace::kSomeThenStops: {
        EXPECT_EQ(sent.GetErrorCode(), CKwNetwork::E_INACTIVE) << row.what << ": " << said;
        const std::regex line(
            "took ([0-9]+) bytes of the XML message in \\[([0-9]+)\\] s, then "
            "none for \\[50\\] " +
            std::string("s \\(UpdateFlags/nAnswerStallTimeOutInSec\\): the "
                        "session is ended"));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(said, m, line)) << said;
        // What it took beyond what its system held at first: about what it
        // read, in about as many seconds.
        const size_t took = std::stoul(m[1].str());
        EXPECT_GE(took, 32u * 1024) << said;
        EXPECT_LT(took, text.size()) << said;
        EXPECT_GE(std::stol(m[2].str()), 20) << said;
        EXPECT_EQ(read, 64u * 1024) << row.what;
        break;
      }
    }
  }
  kwclock::SetScale(oldScale);
}

// The share of the answers' room kept for small answers: beside an answer
// larger than the room in flight (its peer stalled), the first waiting
// answer is gathered in the share; one that passes the share goes back to
// its place and waits for the room, the share going at once to the next;
// the share holds answers until what they hold reaches it. When the large
// answer is gone the room goes to the one that waited longest for it, not
// to one that asked later.
TEST(KwMemoryBudgetAnswers, ASmallAnswerIsGatheredInTheShareBesideALargeOneInFlight) {
  KwMemoryBudget budget(1000, 1000, 0, 100, 50);
  KwBudgetHold large;
  ASSERT_TRUE(large.TakeAnswerTurn(budget, 0));
  EXPECT_EQ(large.AnswerShareLimit(), 0u) << "the first answer takes the room";
  large.AnswerGathered(300);  // past the room, and its peer reads nothing
  KwBudgetHold passing, c, d, late;
  ASSERT_TRUE(passing.TakeAnswerTurn(budget, 0)) << "an answer waits behind the large one";
  EXPECT_EQ(passing.AnswerShareLimit(), 50u);
  EXPECT_FALSE(c.TakeAnswerTurn(budget, 0)) << "two answers gathered in the share at once";
  // It passes the share: it waits for the room, and the share is free.
  std::atomic<int> roomCame{-1};
  std::thread waits([&] { roomCame = passing.AnswerPastShare(-1) ? 1 : 0; });
  while (budget.AnswersWaiting() == 0) std::this_thread::yield();
  ASSERT_TRUE(c.TakeAnswerTurn(budget, 0)) << "the share is held by the answer that passed it";
  c.AnswerGathered(10);
  ASSERT_TRUE(d.TakeAnswerTurn(budget, 0)) << "the share left room beside the small answer";
  d.AnswerGathered(45);
  EXPECT_EQ(budget.AnswersInUse(), 355u);
  EXPECT_FALSE(late.TakeAnswerTurn(budget, 0)) << "the share is spent";
  std::atomic<int> lateCame{-1};
  std::thread asksLater([&] { lateCame = late.TakeAnswerTurn(budget, -1) ? 1 : 0; });
  while (budget.AnswersWaiting() < 2) std::this_thread::yield();
  EXPECT_EQ(roomCame.load(), -1);
  // The large answer is gone: the room goes to the one that passed the
  // share, which asked first.
  large.Release();
  waits.join();
  EXPECT_EQ(roomCame.load(), 1);
  EXPECT_EQ(passing.AnswerShareLimit(), 0u) << "gathered again in the room, not in the share";
  EXPECT_EQ(lateCame.load(), -1) << "the later answer went before the one that waited";
  passing.AnswerGathered(20);
  asksLater.join();
  EXPECT_EQ(lateCame.load(), 1);
}

// A sent answer keeps its turn (its room among the answers) until it is
// dropped, so that the next is not gathered while it is being freed, and
// gives it back as soon as it is, while its session still lasts: with a
// room that holds no answer beside one in flight and no share kept for small
// answers, the next answer gets no turn after the first is sent, and gets it
// the moment the first is dropped; the peer's connection (TCP on loopback)
// stays open throughout.
TEST(KwSessionLimits, ASentAnswerKeepsItsTurnUntilDroppedAndNotLonger) {
  kwtest::TempHostRoot host;
  KwMemoryBudget& budget = KwMessageBudget();
  budget.SetAnswerRoom(1);
  budget.SetAnswerShare(0);
  int servingFd = -1, peerFd = -1;
  ASSERT_TRUE(kwtest::LoopbackConnection(0, 0, servingFd, peerFd));
  std::unique_ptr<CKwNetwork> serving = KwNetworkTestAccess::Accepted(servingFd);
  std::unique_ptr<CNMessageBase> answer = ApplianceAnswer(200);
  ASSERT_TRUE(answer->takeAnswerTurn(budget, 0));
  answer->answerGathered();
  const size_t held = budget.AnswersInUse();
  EXPECT_GT(held, 0u);
  CTqError sent;
  std::thread serve([&] { sent = serving->SendXMLMessage(answer.get(), 0, 60); });
  kwnet::Frame frame;
  std::string payload;
  EXPECT_TRUE(ReadRawFrame(peerFd, frame, payload));
  serve.join();
  ASSERT_FALSE(sent.IsError()) << sent.AsString();
  EXPECT_TRUE(serving->IsConnectionGood());
  KwBudgetHold next;
  EXPECT_EQ(budget.AnswersInUse(), held) << "the sent answer gave its room back before it went";
  EXPECT_FALSE(next.TakeAnswerTurn(budget, 0)) << "the next was gathered beside the sent answer";
  answer.reset();
  EXPECT_EQ(budget.AnswersInUse(), 0u);
  EXPECT_TRUE(next.TakeAnswerTurn(budget, 0)) << "the dropped answer kept its turn";
  EXPECT_TRUE(serving->IsConnectionGood()) << "the session is still open";
  next.Release();
  ::close(peerFd);
  budget.SetAnswerShare(kAnswerShare);
  budget.SetAnswerRoom(kAnswerRoom);
}

// Large work done in turn on threads of their own (sessions decoding large
// messages, each keeping a small result made after its work): with the
// allocator set as the host service sets it, the process falls back to within
// 20 MB of its rest once the work is freed, also when its environment asks
// the C library for larger mappings (the setting is the service's own). Left
// as the C library starts it, every thread's heap keeps its large block (what
// this setting mends). The probe runs the C library's allocator, not the
// sanitizers' one.
TEST(KwHeapRetention, LargeWorkOnManyThreadsGoesBackToTheSystem) {
  const std::string probe = std::string(KW_TEST_BINARY_DIR) + "/tests/heapprobe/kwheapprobe";
  const long mb = 1024;  // kB
  struct Row {
    const char* what;
    bool asIs;
    const char* environment;
  } rows[] = {
      {"as the service sets it", false, nullptr},
      {"as the service sets it, the environment asking for mappings from 32 MiB", false,
       "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=33554432"},
      {"as the C library starts it", true, nullptr},
  };
  for (const Row& row : rows) {
    std::vector<std::string> argv = {"/usr/bin/env"};
    if (row.environment != nullptr) argv.push_back(row.environment);
    argv.push_back(probe);
    if (row.asIs) argv.push_back("--as-is");
    argv.push_back("16");  // sessions
    argv.push_back("16");  // MiB of each decode
    std::string out, err;
    EXPECT_EQ(kwtest::System(argv, &out, &err, 120), 0) << row.what << ": " << err;
    long rest = -1, peak = -1, after = -1;
    ASSERT_EQ(std::sscanf(out.c_str(), "rest %ld peak %ld after %ld", &rest, &peak, &after), 3)
        << row.what << ": " << out;
    if (row.asIs) {
      EXPECT_GT(after - rest, 4 * 16 * mb) << "the probe no longer shows the retention";
      continue;
    }
    EXPECT_LT(after - rest, 20 * mb) << row.what << ": " << out;
    // One decode at a time: the peak holds about one.
    EXPECT_LT(peak - rest, 16 * mb + 20 * mb) << row.what << ": " << out;
  }
}

// A large answer sent by the serving side of a session: its text goes into
// the frame as it is written, so that sending it costs far less than its text
// (150,000 files of 255-character names: about 51 MB of text, 2 MB
// compressed; the payload's plain bytes reach the wire's 16 MiB before they go
// compressed); and once it is gone its memory goes back to the system,
// although the threads that made its entries keep blocks after them in their
// heaps. The probe runs the C library's allocator as the service sets it.
TEST(KwHeapRetention, ALargeAnswerIsSentAsItIsWrittenAndGoesBackToTheSystem) {
  kwtest::AnswerProbeFigures f;
  ASSERT_TRUE(kwtest::RunAnswerProbe({"150000"}, f));
  const long mb = 1024;                           // kB
  EXPECT_GT(f.built - f.rest, 50 * mb) << f.out;  // the answer itself
  EXPECT_GT(f.sent, 1000000u) << f.out;           // its frame reached the peer
  EXPECT_LT(f.peak - f.built, 24 * mb) << f.out;
  EXPECT_LT(f.after - f.rest, 20 * mb) << f.out;
}

// Answers asked at once take their turn before they are built, as the
// inventory does: four answers larger than the answers' room (250,000 files
// of 255-character names, about 100 MB each) are built and sent one after
// another, so that the process holds about one of them at its peak, not
// four; each reaches its peer whole; and the process is back within 20 MB
// of its rest after them, although a small message of another session is
// held throughout (each answer's memory goes back to the system as it goes).
// Built at once (no turns), four hold about four times one. The probe runs
// the C library's allocator as the service sets it.
TEST(KwHeapRetention, AnswersAskedAtOnceTakeTurnsAndHoldAboutOne) {
  const std::string probe = std::string(KW_TEST_BINARY_DIR) + "/tests/heapprobe/kwanswerprobe";
  struct Run {
    long rest = -1, peak = -1, after = -1;
    long long sent = 0;
  };
  auto run = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {probe, "250000"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out, err;
    Run r;
    EXPECT_EQ(kwtest::System(argv, &out, &err, 300), 0) << err;
    EXPECT_EQ(std::sscanf(out.c_str(), "rest %ld peak %ld after %ld sent %lld", &r.rest, &r.peak,
                          &r.after, &r.sent),
              4)
        << out;
    return r;
  };
  const Run one = run({"1"});
  const Run turns = run({"4"});
  const Run atOnce = run({"4", "--no-turns"});
  const long mb = 1024;  // kB
  const long single = one.peak - one.rest;
  ASSERT_GT(single, 90 * mb) << "one answer no longer outgrows the answers' room";
  EXPECT_EQ(turns.sent, 4 * one.sent);
  EXPECT_LT(turns.peak - turns.rest, single + single / 2)
      << "four answers in turn: " << turns.peak - turns.rest << " kB, one: " << single << " kB";
  EXPECT_LT(turns.after - turns.rest, 20 * mb);
  EXPECT_GT(atOnce.peak - atOnce.rest, 2 * single)
      << "the probe no longer shows what answers built at once hold";
}

// A TCP connection on loopback: first our end, then the peer's (blocking).
std::pair<int, int> LoopbackPair() {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(listener, 1), 0);
  EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int ours = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(ours, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  return {ours, peer};
}

// A read as bytes arrive copies no byte into the payload before its room is
// taken: while the room is refused the bytes stay in the socket and the
// payload is untouched, and each batch (from the connection's buffer or from
// the socket) is still unwritten when its room is asked for.
TEST(KwConnection, ArrivingBytesStayInTheSocketUntilTheirRoomIsTaken) {
  auto [ours, peer] = LoopbackPair();
  kwnet::Connection conn(ours);
  const size_t length = 1u << 20;
  std::vector<uint8_t> sent(length);
  for (size_t i = 0; i < length; ++i) sent[i] = static_cast<uint8_t>(i % 251);
  std::thread sending([&] {
    size_t off = 0;
    while (off < length) {
      ssize_t n = ::send(peer, sent.data() + off, length - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  });
  const uint8_t unwritten = 0xAA;
  std::vector<uint8_t> payload(length, unwritten);
  // Room up to allow bytes; notes a batch already written when it is asked for.
  struct Room : kwnet::Connection::Room {
    std::vector<uint8_t>* payload = nullptr;
    size_t base = 0;  // where the current read writes in the payload
    size_t taken = 0;
    size_t allow = 0;
    bool copiedFirst = false;
    bool Take(size_t n) override {
      for (size_t i = base + taken; i < base + taken + n; ++i)
        if ((*payload)[i] != 0xAA) copiedFirst = true;
      if (taken + n > allow) return false;
      taken += n;
      return true;
    }
    void GiveBack(size_t n) override { taken -= n; }
  } room;
  room.payload = &payload;
  auto waiting = [&] {
    int n = 0;
    return ::ioctl(conn.Fd(), FIONREAD, &n) == 0 ? n : -1;
  };
  ASSERT_TRUE(Eventually([&] { return waiting() > 0; }));
  const int before = waiting();

  // No room: nothing leaves the socket.
  size_t got = 0;
  EXPECT_EQ(conn.ReadArriving(payload.data(), length, kwclock::Deadline(5000), got, room),
            kwnet::Connection::IO_NO_ROOM);
  EXPECT_EQ(got, 0u);
  EXPECT_GE(waiting(), before) << "bytes without room were taken from the socket";
  EXPECT_EQ(std::count(payload.begin(), payload.end(), unwritten), static_cast<long>(length))
      << "bytes without room were copied into the payload";

  // A short read fills the connection's buffer; the long one takes from it
  // first, then from the socket.
  room.allow = length;
  kwnet::Connection::Io first =
      conn.ReadArriving(payload.data(), 10, kwclock::Deadline(5000), got, room);
  room.base = 10;
  room.taken = 0;
  kwnet::Connection::Io rest = first;
  if (first == kwnet::Connection::IO_OK)
    rest = conn.ReadArriving(payload.data() + 10, length - 10, kwclock::Deadline(5000), got, room);
  ::shutdown(ours, SHUT_RDWR);  // the sender ends whatever was read
  sending.join();
  ASSERT_EQ(first, kwnet::Connection::IO_OK);
  ASSERT_EQ(rest, kwnet::Connection::IO_OK);
  EXPECT_FALSE(room.copiedFirst) << "bytes were copied in before their room was taken";
  EXPECT_EQ(room.taken, length - 10);
  EXPECT_TRUE(payload == sent);
  ::close(peer);
}

// A read right after this side asked something: the answer is read whole,
// however it arrives, and the read still keeps its deadline, reads what
// already came on a spent one, and gives way to an interrupt.
TEST(KwConnection, AReadAfterASendWaitsForTheAnswerWithinItsDeadline) {
  const std::string answer = "0123456789abcdefghijklmnopqrstuvwxyz";
  auto realMs = [](int64_t ms) { return std::chrono::milliseconds(ms); };
  struct Case {
    const char* what;
    int64_t deadlineMs;   // host time, -1 for none
    int64_t peerDelayMs;  // real time before the peer answers; -1: never
    std::vector<size_t> pieces;
    kwnet::Connection::Io expected;
  };
  const int64_t shortMs = 200;
  const int64_t late = kwclock::RealMs(shortMs) + 600;
  const std::vector<Case> cases = {
      {"answer at once", 5000, 0, {answer.size()}, kwnet::Connection::IO_OK},
      {"answer later", 5000, 150, {answer.size()}, kwnet::Connection::IO_OK},
      {"answer in pieces", 5000, 50, {1, 3, 1, 20, 11}, kwnet::Connection::IO_OK},
      {"answer after the deadline", shortMs, late, {answer.size()}, kwnet::Connection::IO_TIMEOUT},
      {"answer there, deadline spent", 0, 0, {answer.size()}, kwnet::Connection::IO_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [ours, peer] = LoopbackPair();
    kwnet::Connection conn(ours);
    char ask[] = "ask";
    struct iovec iov {
      ask, 3
    };
    ASSERT_EQ(conn.WriteAll(&iov, 1, kwclock::Deadline(5000)), kwnet::Connection::IO_OK);
    char asked[3];
    ASSERT_EQ(::recv(peer, asked, sizeof asked, MSG_WAITALL), 3);
    std::thread answering([&] {
      std::this_thread::sleep_for(realMs(c.peerDelayMs));
      size_t off = 0;
      for (size_t n : c.pieces) {
        ASSERT_EQ(::send(peer, answer.data() + off, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
        off += n;
        std::this_thread::sleep_for(realMs(20));
      }
    });
    if (c.deadlineMs == 0) answering.join();  // all of it there before the read
    // As frames are read: a header first, then the rest.
    std::string got(answer.size(), '\0');
    size_t n1 = 0, n2 = 0;
    kwnet::Connection::Io r = conn.ReadExact(&got[0], 4, kwclock::Deadline(c.deadlineMs), n1);
    if (r == kwnet::Connection::IO_OK)
      r = conn.ReadExact(&got[4], got.size() - 4, kwclock::Deadline(c.deadlineMs), n2);
    if (answering.joinable()) answering.join();
    EXPECT_EQ(r, c.expected);
    if (c.expected == kwnet::Connection::IO_OK) {
      EXPECT_EQ(got, answer);
    } else {
      EXPECT_EQ(n1, 0u);
      // Nothing of the late answer is lost to the read that gave up.
      size_t n = 0;
      ASSERT_EQ(conn.ReadExact(&got[0], got.size(), kwclock::Deadline(5000), n),
                kwnet::Connection::IO_OK);
      EXPECT_EQ(got, answer);
    }
    ::close(peer);
  }

  // No answer and no deadline: an interrupt ends the wait.
  auto [ours, peer] = LoopbackPair();
  kwnet::Connection conn(ours);
  char ask[] = "ask";
  struct iovec iov {
    ask, 3
  };
  ASSERT_EQ(conn.WriteAll(&iov, 1, kwclock::Deadline(5000)), kwnet::Connection::IO_OK);
  std::thread stopping([&] {
    std::this_thread::sleep_for(realMs(100));
    conn.Interrupt();
  });
  char b[4];
  size_t n = 0;
  EXPECT_EQ(conn.ReadExact(b, sizeof b, kwclock::Deadline(-1), n),
            kwnet::Connection::IO_INTERRUPTED);
  stopping.join();
  ::close(peer);
}

// The send gate lets one sender in at a time: senders on several threads
// never hold it together; a bounded take gives up while another thread holds
// it, and gets it when it is given back during the wait.
TEST(KwConnection, TheSendGateLetsOneSenderInAtATime) {
  kwnet::SendGate gate;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        std::lock_guard<kwnet::SendGate> held(gate);
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        --inside;
      }
    });
  for (std::thread& s : senders) s.join();
  EXPECT_EQ(most.load(), 1);

  std::mutex mu;
  std::condition_variable changed;
  bool taken = false;
  bool giveBack = false;
  std::thread holder([&] {
    gate.lock();
    std::unique_lock<std::mutex> lock(mu);
    taken = true;
    changed.notify_all();
    changed.wait(lock, [&] { return giveBack; });
    gate.unlock();
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    changed.wait(lock, [&] { return taken; });
  }
  EXPECT_FALSE(gate.try_lock_for(std::chrono::milliseconds(20)));
  std::thread givingBack([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> lock(mu);
    giveBack = true;
    changed.notify_all();
  });
  EXPECT_TRUE(gate.try_lock_for(std::chrono::seconds(60)));
  gate.unlock();
  givingBack.join();
  holder.join();
  // Free, it is taken without a wait.
  EXPECT_TRUE(gate.try_lock_for(std::chrono::milliseconds(0)));
  gate.unlock();
}

}  // namespace
