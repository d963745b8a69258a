// The CRC-32 engine against a plain byte-at-a-time reference: random lengths
// up to 1 MiB + 7 at odd offsets, chained calls, and whole files read through
// the per-thread buffer.
#include "platform/KwCrc32.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <thread>
#include <string>
#include <vector>

#include "support/TempHostRoot.h"

namespace {

// The register, one byte and eight shifts at a time.
uint32_t ReferenceRegister(uint32_t reg, const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    reg ^= p[i];
    for (int k = 0; k < 8; ++k) reg = (reg & 1) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
  }
  return reg;
}

std::vector<unsigned char> RandomBytes(size_t n, std::mt19937& gen) {
  std::vector<unsigned char> data(n);
  for (unsigned char& b : data) b = static_cast<unsigned char>(gen());
  return data;
}

}  // namespace

TEST(KwCrc32, MatchesTheByteWiseReferenceOnRandomLengthsAndOffsets) {
  const size_t kMax = (1u << 20) + 7;
  std::mt19937 gen(20261212);
  std::vector<unsigned char> data = RandomBytes(kMax + 64, gen);
  // Edges of the folding widths, then random lengths.
  std::vector<size_t> lengths = {0,  1,  2,   3,   7,   8,   15,  16,  17,   31,   32,   33,  63,
                                 64, 65, 127, 128, 129, 255, 256, 257, 4095, 4096, 4097, kMax};
  std::uniform_int_distribution<size_t> anyLength(0, kMax);
  for (int i = 0; i < 24; ++i) lengths.push_back(anyLength(gen));
  std::uniform_int_distribution<size_t> anyOffset(0, 31);
  for (size_t length : lengths) {
    for (size_t offset : {size_t(0), size_t(1), 2 * anyOffset(gen) + 1}) {
      SCOPED_TRACE("length " + std::to_string(length) + " offset " + std::to_string(offset));
      const unsigned char* p = data.data() + offset;
      const uint32_t reg = ReferenceRegister(0xFFFFFFFFu, p, length);
      EXPECT_EQ(reg, kwcrc::Register(0xFFFFFFFFu, p, length));
      EXPECT_EQ(~reg, kwcrc::Crc32(0, p, length));
      // Split anywhere, the two calls chain to the same value.
      size_t cut = length == 0 ? 0 : std::uniform_int_distribution<size_t>(0, length)(gen);
      EXPECT_EQ(~reg, kwcrc::Crc32(kwcrc::Crc32(0, p, cut), p + cut, length - cut));
      EXPECT_EQ(reg, kwcrc::Register(kwcrc::Register(0xFFFFFFFFu, p, cut), p + cut, length - cut));
    }
  }
  EXPECT_EQ(0xCBF43926u, kwcrc::Crc32(0, "123456789", 9));
}

TEST(KwCrc32, FilesAcrossTheReadBlockAndTheThreadBuffer) {
  kwtest::TempHostRoot root;
  std::mt19937 gen(7);
  const size_t sizes[] = {0,
                          1,
                          4096,
                          4097,
                          kwcrc::kReadBlock - 1,
                          kwcrc::kReadBlock,
                          kwcrc::kReadBlock + 1,
                          3 * kwcrc::kReadBlock + 17,
                          100};
  for (size_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    std::vector<unsigned char> data = RandomBytes(size, gen);
    std::string path = root.Sub("f" + std::to_string(size));
    ASSERT_TRUE(kwtest::WriteTextFile(path, std::string(data.begin(), data.end())));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    uint32_t reg = 0xFFFFFFFFu;
    EXPECT_EQ(0, kwcrc::RegisterOfFd(fd, reg));
    ::close(fd);
    const uint32_t whole = ReferenceRegister(0xFFFFFFFFu, data.data(), size);
    EXPECT_EQ(whole, reg);
    // A size given for the file, right or out of date (the file grew or
    // shrank since), still gives the register of every byte.
    for (uint64_t hint : {static_cast<uint64_t>(size), uint64_t{1}, uint64_t{size / 2},
                          static_cast<uint64_t>(2 * size + 1)}) {
      SCOPED_TRACE("size given " + std::to_string(hint));
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      reg = 0xFFFFFFFFu;
      EXPECT_EQ(0, kwcrc::RegisterOfFd(fd, reg, hint));
      ::close(fd);
      EXPECT_EQ(whole, reg);
    }
  }
  // The buffer of this thread has grown to the largest block and is reused
  // for a small file; it never grows past the block.
  size_t capacity = 0;
  unsigned char* big = kwcrc::ThreadBuffer(1ull << 40, capacity);
  ASSERT_NE(nullptr, big);
  EXPECT_EQ(kwcrc::kReadBlock, capacity);
  EXPECT_EQ(big, kwcrc::ThreadBuffer(10, capacity));
  EXPECT_EQ(kwcrc::kReadBlock, capacity);

  // A read that fails keeps the register of what came before.
  int fd = ::open(root.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  uint32_t reg = 0x12345678u;
  EXPECT_EQ(EISDIR, kwcrc::RegisterOfFd(fd, reg));
  EXPECT_EQ(0x12345678u, reg);
  ::close(fd);
}

TEST(KwCrc32, AFreshThreadsBufferIsSizedByItsFileNotByTheBlock) {
  size_t capacity = 0;
  std::thread([&capacity] { kwcrc::ThreadBuffer(3000, capacity); }).join();
  EXPECT_EQ(4096u, capacity);
  std::thread([&capacity] { kwcrc::ThreadBuffer(70000, capacity); }).join();
  EXPECT_EQ(131072u, capacity);
}
