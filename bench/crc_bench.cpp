// Throughput of the CRC-32 file coders (CRCCoder, CRCCoderUnix and the
// install-common CalculateCRC) on a 1 GiB file, against ISA-L's
// crc32_gzip_refl and zlib's crc32() reading the same file in the same run.
//
// The file is made in a private folder beside this program (under the build
// folder) and deleted at the end. It is read once before the measurements so
// that every run reads it from the page cache.
#include "common/CRCCoder.h"

#include <benchmark/benchmark.h>
#ifdef KW_HAVE_ISAL
#include <isa-l.h>
#endif
#include <boost/crc.hpp>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "BenchUtil.h"
#include "installcommon/CPatchDebug.h"
#include "installcommon/CPatchInstallCommon.h"
#include "platform/KwCrc32.h"

namespace {

const uint64_t kFileSize = 1ull << 30;  // 1 GiB
std::string g_file;

// The references read the file in 1 MiB blocks.
const size_t kRefBlock = 1u << 20;

// Reads the file through buffer, handing each block to consume(data, size);
// false when the file cannot be opened or read.
template <class Consume>
bool ReadInBlocks(const char* path, std::vector<unsigned char>& buffer, Consume consume) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  for (;;) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return n == 0;
    }
    consume(buffer.data(), static_cast<size_t>(n));
  }
}

// zlib over the same file.
bool ZlibFileCrc(const char* path, uint32_t& crc) {
  std::vector<unsigned char> buffer(kRefBlock);
  uLong c = crc32(0L, Z_NULL, 0);
  if (!ReadInBlocks(path, buffer, [&](const unsigned char* data, size_t n) {
        c = crc32(c, data, static_cast<uInt>(n));
      }))
    return false;
  crc = static_cast<uint32_t>(c);
  return true;
}

void BM_CRCCoder(benchmark::State& state) {
  uint32_t crc = 0;
  for (auto _ : state) {
    CRCCoder coder;
    long value = 0;
    if (!coder.GetCheckSum(g_file.c_str(), value)) {
      state.SkipWithError("GetCheckSum failed");
      return;
    }
    crc = static_cast<uint32_t>(value);
    benchmark::DoNotOptimize(value);
  }
  kwbench::ReportThroughput(state, kFileSize);
  state.counters["crc"] = crc;
}

void BM_CRCCoderUnix(benchmark::State& state) {
  uint32_t reg = 0;
  for (auto _ : state) {
    CRCCoderUnix coder;
    if (coder.computeFileCRC32(g_file.c_str(), &reg) != 0) {
      state.SkipWithError("computeFileCRC32 failed");
      return;
    }
    benchmark::DoNotOptimize(reg);
  }
  kwbench::ReportThroughput(state, kFileSize);
  state.counters["crc"] = static_cast<uint32_t>(~reg);
}

void BM_ZlibCrc32(benchmark::State& state) {
  uint32_t crc = 0;
  for (auto _ : state) {
    if (!ZlibFileCrc(g_file.c_str(), crc)) {
      state.SkipWithError("reading the file failed");
      return;
    }
    benchmark::DoNotOptimize(crc);
  }
  kwbench::ReportThroughput(state, kFileSize);
  state.counters["crc"] = crc;
}

#ifdef KW_HAVE_ISAL
// ISA-L over the same file, each read block size given (KiB).
void BM_IsalCrc32(benchmark::State& state) {
  uint32_t crc = 0;
  std::vector<unsigned char> buffer(static_cast<size_t>(state.range(0)) * 1024);
  for (auto _ : state) {
    uint32_t c = 0;
    if (!ReadInBlocks(g_file.c_str(), buffer, [&](const unsigned char* data, size_t n) {
          c = crc32_gzip_refl(c, data, static_cast<uint64_t>(n));
        })) {
      state.SkipWithError("open failed");
      return;
    }
    crc = c;
    benchmark::DoNotOptimize(crc);
  }
  kwbench::ReportThroughput(state, kFileSize);
  state.counters["crc"] = crc;
}
#endif

// The install-common file CRC (standard form).
void BM_CalculateCRC(benchmark::State& state) {
  uint32_t crc = 0;
  nPatchDownload::CPatchDebug events;
  for (auto _ : state) {
    unsigned long value = 0;
    if (nPatchDownload::CPatchInstallCommon::CalculateCRC(true, g_file, value, events) != 0) {
      state.SkipWithError("CalculateCRC failed");
      return;
    }
    crc = static_cast<uint32_t>(value);
    benchmark::DoNotOptimize(value);
  }
  kwbench::ReportThroughput(state, kFileSize);
  state.counters["crc"] = crc;
}

// Plain read() of the file into a 1 MiB buffer: the ceiling of any file CRC.
void BM_ReadOnly(benchmark::State& state) {
  std::vector<unsigned char> buffer(kRefBlock);
  for (auto _ : state) {
    if (!ReadInBlocks(g_file.c_str(), buffer, [](const unsigned char* data, size_t) {
          benchmark::DoNotOptimize(data[0]);
        })) {
      state.SkipWithError("open failed");
      return;
    }
  }
  kwbench::ReportThroughput(state, kFileSize);
}

// Boost's crc_32_type (crc_optimal, the declared CRC dependency) over the same file.
void BM_BoostCrc32(benchmark::State& state) {
  uint32_t crc = 0;
  std::vector<unsigned char> buffer(kRefBlock);
  for (auto _ : state) {
    boost::crc_32_type c;
    if (!ReadInBlocks(g_file.c_str(), buffer,
                      [&](const unsigned char* data, size_t n) { c.process_bytes(data, n); })) {
      state.SkipWithError("open failed");
      return;
    }
    crc = c.checksum();
    benchmark::DoNotOptimize(crc);
  }
  kwbench::ReportThroughput(state, kFileSize);
  state.counters["crc"] = crc;
}

BENCHMARK(BM_CRCCoder)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CRCCoderUnix)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CalculateCRC)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
#ifdef KW_HAVE_ISAL
BENCHMARK(BM_IsalCrc32)
    ->Arg(256)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
#endif
BENCHMARK(BM_ZlibCrc32)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ReadOnly)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BoostCrc32)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const std::string folder = kwbench::MakeFolderBesideProgram("crc_bench");
  if (folder.empty()) return 1;
  g_file = folder + "/data.bin";
  int rc = 0;
  if (!kwbench::WriteXorshiftFile(g_file, kFileSize, 0x9E3779B97F4A7C15ull)) {
    fprintf(stderr, "cannot write the 1 GiB file %s: %s\n", g_file.c_str(), strerror(errno));
    rc = 1;
  } else {
    // Warm the page cache and check that both give one checksum.
    uint32_t expected = 0;
    CRCCoder coder;
    long value = 0;
    if (!ZlibFileCrc(g_file.c_str(), expected) || !coder.GetCheckSum(g_file.c_str(), value) ||
        static_cast<uint32_t>(value) != expected) {
      fprintf(stderr, "the coders disagree on %s\n", g_file.c_str());
      rc = 1;
    } else {
      printf("1 GiB file CRC-32: 0x%08x (library engine: %s)\n", expected, kwcrc::EngineName());
      benchmark::RunSpecifiedBenchmarks();
    }
  }
  unlink(g_file.c_str());
  rmdir(folder.c_str());
  benchmark::Shutdown();
  return rc;
}
