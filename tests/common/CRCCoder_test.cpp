// CRC-32 file coders against zlib's crc32() and Boost's crc_32_type.
#include "common/CRCCoder.h"

#include "support/RunUnprivileged.h"
#include "support/TempHostRoot.h"

#include <boost/crc.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Gives each test a temp folder of its own, helpers that fill files in it, and two independent
// reference CRCs to hold the coders against.
class CrcFiles : public ::testing::Test {
 protected:
  std::string WriteFile(const std::string& name, const std::vector<unsigned char>& data) {
    std::string path = dir_ + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    // An empty vector may have a null data(), so nothing is written; fopen has already made the
    // zero-length file.
    if (!data.empty()) {
      EXPECT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
    }
    fclose(f);
    return path;
  }

  // The fixed seed makes a failing case repeatable; each byte is the low 8 bits of one generator
  // output.
  static std::vector<unsigned char> RandomBytes(size_t n, unsigned seed) {
    std::vector<unsigned char> data(n);
    std::mt19937 gen(seed);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(gen());
    return data;
  }

  static uint32_t ZlibCrc(const std::vector<unsigned char>& data) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes at most UINT_MAX bytes per call; the test files are smaller.
    crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
    return static_cast<uint32_t>(crc);
  }

  static uint32_t BoostCrc(const std::vector<unsigned char>& data) {
    boost::crc_32_type crc;
    crc.process_bytes(data.data(), data.size());
    return crc.checksum();
  }

  kwtest::TempFolder folder_{"kwcrc"};
  // Must stay declared after folder_: members are initialized in declaration order, and this one
  // reads folder_'s path.
  const std::string dir_ = folder_.Path();
};

// The text the software-cache reader makes of a UNIX file's value: the
// register without the final inversion.
std::string UnixText(long value) {
  char buf[32];
  // The width 8 is a minimum, so the text has eight digits only when the upper half of value is
  // all ones. For an empty file 0xFFFFFFFF00000000 inverts to 0xffffffff.
  snprintf(buf, sizeof(buf), "0x%08llx", static_cast<unsigned long long>(~value));
  return buf;
}

struct SizeCase {
  const char* label;
  size_t size;
};

// Sizes sit one below, at and one above each coder's read block, where a lost or doubled byte
// would show. The last case needs several reads and ends in a partial block.
TEST_F(CrcFiles, BothCodersMatchZlibAcrossBlockBoundaries) {
  const size_t big = CRCCoder::kReadBlock;
  const size_t small = CRCCoderUnix::kReadBlock;
  const SizeCase cases[] = {
      {"empty", 0},
      {"one byte", 1},
      {"unix block - 1", small - 1},
      {"unix block", small},
      {"unix block + 1", small + 1},
      {"block - 1", big - 1},
      {"block", big},
      {"block + 1", big + 1},
      {"several MiB", 2 * big + 3 * 1048576 + 17},
  };
  unsigned seed = 1;
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<unsigned char> data = RandomBytes(c.size, seed++);
    std::string path = WriteFile("f.bin", data);
    const uint32_t expected = ZlibCrc(data);
    // The two references must agree before either coder is judged, so a mistake in the expected
    // value stops the test here.
    ASSERT_EQ(expected, BoostCrc(data));

    CRCCoder coder;
    long value = 12345;
    ASSERT_TRUE(coder.GetCheckSum(path.c_str(), value));
    // The coder inverts a 64-bit long whose upper half is zero, which turns that half into ones.
    // The value is therefore negative for every file, and only its low 32 bits are the CRC.
    EXPECT_EQ(static_cast<unsigned long>(value) >> 32, 0xFFFFFFFFul);
    EXPECT_EQ(static_cast<uint32_t>(value), expected);
    EXPECT_LT(value, 0);

    CRCCoderUnix unix;
    unsigned int reg = 0;
    ASSERT_EQ(unix.computeFileCRC32(path.c_str(), &reg), 0);
    // The UNIX coder hands out the register without the final inversion, so it is the complement
    // of zlib's result.
    EXPECT_EQ(reg, ~expected);

    char text[32];
    snprintf(text, sizeof(text), "0x%08x", reg);
    EXPECT_EQ(UnixText(value), text);
  }
}

TEST_F(CrcFiles, KnownValues) {
  std::string empty = WriteFile("empty", {});
  std::vector<unsigned char> digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  std::string nine = WriteFile("nine", digits);

  CRCCoder coder;
  long value = 0;
  ASSERT_TRUE(coder.GetCheckSum(empty.c_str(), value));
  // The CRC of no bytes is 0, so only the ones in the upper half remain.
  EXPECT_EQ(static_cast<unsigned long>(value), 0xFFFFFFFF00000000ul);
  ASSERT_TRUE(coder.GetCheckSum(nine.c_str(), value));
  EXPECT_EQ(static_cast<unsigned long>(value), 0xFFFFFFFFCBF43926ul);

  CRCCoderUnix unix;
  unsigned int reg = 0;
  ASSERT_EQ(unix.computeFileCRC32(empty.c_str(), &reg), 0);
  EXPECT_EQ(reg, 0xFFFFFFFFu);
  ASSERT_EQ(unix.computeFileCRC32(nine.c_str(), &reg), 0);
  // Complement of the CRC above: ~0xCBF43926 is 0x340BC6D9.
  EXPECT_EQ(reg, 0x340bc6d9u);
}

TEST_F(CrcFiles, TableAndByteStep) {
  CRCCoder coder;
  // Byte by byte through CalculateCRC gives the same register as the file.
  const char* text = "123456789";
  // With a 64-bit long this is 4294967295, not -1: the upper half starts at zero, and the
  // inversion below turns it into ones.
  long acc = 0xFFFFFFFF;
  for (const char* p = text; *p; ++p)
    EXPECT_TRUE(coder.CalculateCRC(static_cast<unsigned char>(*p), acc));
  EXPECT_EQ(static_cast<unsigned long>(~acc), 0xFFFFFFFFCBF43926ul);

  // Rebuilding the table changes nothing.
  coder.CreateCRCTable();
  acc = 0xFFFFFFFF;
  for (const char* p = text; *p; ++p) coder.CalculateCRC(static_cast<unsigned char>(*p), acc);
  EXPECT_EQ(static_cast<uint32_t>(~acc), 0xCBF43926u);

  CRCCoderUnix unix;
  unsigned int reg = 0xFFFFFFFF;
  unix.crc32(text, 9, &reg);
  EXPECT_EQ(reg, 0x340bc6d9u);
  // Zero and negative lengths must leave the register as it is.
  unix.crc32(text, 0, &reg);
  unix.crc32(text, -5, &reg);
  EXPECT_EQ(reg, 0x340bc6d9u);
  // Split feeding equals one pass.
  reg = 0xFFFFFFFF;
  // The register carries the whole state between calls and is not inverted at either end, so 4
  // bytes followed by 5 give the same result as 9 at once.
  unix.crc32(text, 4, &reg);
  unix.crc32(text + 4, 5, &reg);
  EXPECT_EQ(reg, 0x340bc6d9u);
}

TEST_F(CrcFiles, FailuresLeaveTheValue) {
  CRCCoder coder;
  long value = 77;
  EXPECT_FALSE(coder.GetCheckSum(nullptr, value));
  EXPECT_EQ(value, 77);

  std::string missing = dir_ + "/missing";
  EXPECT_FALSE(coder.GetCheckSum(missing.c_str(), value));
  EXPECT_EQ(value, 77);

  // A folder opens but fails at the first read.
  EXPECT_FALSE(coder.GetCheckSum(dir_.c_str(), value));
  CRCCoderUnix unix;
  unsigned int reg = 5;
  EXPECT_EQ(unix.computeFileCRC32(dir_.c_str(), &reg), -1);
  // The folder case checks only the return code. The register is set again so that the missing
  // file is judged from a known value.
  reg = 5;
  EXPECT_EQ(unix.computeFileCRC32(missing.c_str(), &reg), -1);
  EXPECT_EQ(reg, 5u);

  // A file this process may not read.
  std::string locked = WriteFile("locked", {1, 2, 3});
  ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(dir_));
  // Permission bits do not stop root from reading, so the check runs without privileges. The
  // failed checks come back as text, and an empty string means that all of them held.
  std::string failures = kwtest::RunUnprivileged([&]() {
    std::string f;
    KW_CHILD_CHECK(f, chmod(locked.c_str(), 0) == 0);
    CRCCoder child;
    long v = 99;
    KW_CHILD_CHECK(f, !child.GetCheckSum(locked.c_str(), v));
    KW_CHILD_CHECK(f, v == 99);
    CRCCoderUnix u;
    unsigned int r = 5;
    KW_CHILD_CHECK(f, u.computeFileCRC32(locked.c_str(), &r) == -1);
    KW_CHILD_CHECK(f, r == 5u);
    return f;
  });
  EXPECT_EQ(failures, "");
}

// For these three methods a true result does not mean a checksum was computed: the caller's value
// stays as it was.
TEST_F(CrcFiles, OtherMethodsComputeNothing) {
  std::string path = WriteFile("x", {1, 2, 3});
  for (CRCMETHOD m : {CRC_METHOD_1, CRC_METHOD_2, CRC_METHOD_3}) {
    CRCCoder coder(m);
    long value = 42;
    EXPECT_TRUE(coder.GetCheckSum(path.c_str(), value));
    EXPECT_EQ(value, 42);
  }
  CRCCoder coder(CRC_METHOD_FILEMAP);
  long value = 42;
  EXPECT_TRUE(coder.GetCheckSum(path.c_str(), value));
  // Shows only that a value was written, not that it is the right one.
  EXPECT_NE(value, 42);
}

TEST_F(CrcFiles, UnixFileListKeepsEveryFileAndLeavesTheLastReadableText) {
  // Files from earlier calls of the process are gone by now (their temp
  // folders were removed), so only this test's files can be read.
  std::vector<unsigned char> a = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  std::vector<unsigned char> b = RandomBytes(3000, 9);
  std::string pathA = WriteFile("a", a);
  std::string pathB = WriteFile("b", b);
  std::string missing = dir_ + "/none";

  CRCCoderUnix unix;
  char text[32] = "untouched";
  // Returns true even though the file can't be read; the unchanged text is the only sign of that.
  // The name still joins the list that later calls go through.
  EXPECT_TRUE(unix.GetChecksum(const_cast<char*>(missing.c_str()), text, sizeof(text)));
  EXPECT_STREQ(text, "untouched");

  EXPECT_TRUE(unix.GetChecksum(const_cast<char*>(pathA.c_str()), text, sizeof(text)));
  EXPECT_STREQ(text, "0x340bc6d9");

  char expectedB[32];
  snprintf(expectedB, sizeof(expectedB), "0x%08x", ~ZlibCrc(b));
  // The list now holds the missing file, A and B. Each readable file overwrites the text in turn,
  // so the last one, B, is what remains.
  EXPECT_TRUE(unix.GetChecksum(const_cast<char*>(pathB.c_str()), text, sizeof(text)));
  EXPECT_STREQ(text, expectedB);

  // B unreadable now: the text of A (recomputed) is left.
  ASSERT_EQ(unlink(pathB.c_str()), 0);
  // Overwrites B's text, so that A's value below can only come from this call.
  strcpy(text, "x");
  EXPECT_TRUE(unix.GetChecksum(const_cast<char*>(missing.c_str()), text, sizeof(text)));
  EXPECT_STREQ(text, "0x340bc6d9");

  // A small text buffer is cut, never overrun.
  char tiny[5] = "zzzz";
  // Takes no path: it works through the files already listed, of which only A is readable. Five
  // bytes hold four characters and the terminator, so 0x340bc6d9 is cut to 0x34.
  EXPECT_TRUE(unix.computeCRC32(tiny, sizeof(tiny)));
  EXPECT_STREQ(tiny, "0x34");
  ASSERT_EQ(unlink(pathA.c_str()), 0);
}

}  // namespace
