#include "platform/KwFrame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/KwMemoryBudget.h"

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
  EXPECT_TRUE(r3.AtEnd());
}

TEST(KwFrame, InflatedPayloadsHoldTheirShareOfOneBudget) {
  std::string text(3u << 20, 'x');
  std::vector<uint8_t> packed;
  ASSERT_TRUE(kwnet::CompressPayload(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                     packed, 1));
  KwMemoryBudget& budget = kwnet::InflateBudget();
  const size_t before = budget.InUse();
  std::string why;
  bool busy = true;
  {
    kwnet::Frame f;
    f.kind = kwnet::FK_XML;
    ASSERT_TRUE(kwnet::InflatePayload(packed, f, 0, why, busy)) << why;
    EXPECT_FALSE(busy);
    EXPECT_EQ(f.payload.size(), text.size());
    EXPECT_EQ(budget.InUse(), before + text.size());
    kwnet::Frame copy = f;  // copies share the one share
    f = kwnet::Frame();
    EXPECT_EQ(budget.InUse(), before + text.size());
  }
  EXPECT_EQ(budget.InUse(), before);
  // A bad payload is no lack of room.
  kwnet::Frame f;
  f.kind = kwnet::FK_XML;
  std::vector<uint8_t> bad(packed.begin(), packed.begin() + 3);
  EXPECT_FALSE(kwnet::InflatePayload(bad, f, 0, why, busy));
  EXPECT_FALSE(busy);
  EXPECT_EQ(budget.InUse(), before);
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

}  // namespace
