// Throughput of the CRC-32 file coders on a 1 GiB file, against zlib's
// crc32() reading the same file in the same run.
//
// The file is made in a private folder beside this program (under the build
// folder) and deleted at the end. It is read once before the measurements so
// that every run reads it from the page cache.
#include "common/CRCCoder.h"

#include <benchmark/benchmark.h>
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

namespace {

const uint64_t kFileSize = 1ull << 30;  // 1 GiB
std::string g_file;

// zlib over the same file, read in the coder's 10 MiB blocks.
bool ZlibFileCrc(const char* path, uint32_t& crc) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<unsigned char> buffer(CRCCoder::kReadBlock);
  uLong c = crc32(0L, Z_NULL, 0);
  for (;;) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    c = crc32(c, buffer.data(), static_cast<uInt>(n));
  }
  close(fd);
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

// Boost's crc_32_type (crc_optimal, the declared CRC dependency) over the same file.
void BM_BoostCrc32(benchmark::State& state) {
  uint32_t crc = 0;
  std::vector<unsigned char> buffer(CRCCoder::kReadBlock);
  for (auto _ : state) {
    int fd = open(g_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("open failed");
      return;
    }
    boost::crc_32_type c;
    ssize_t n;
    while ((n = read(fd, buffer.data(), buffer.size())) > 0)
      c.process_bytes(buffer.data(), static_cast<size_t>(n));
    close(fd);
    crc = c.checksum();
    benchmark::DoNotOptimize(crc);
  }
  kwbench::ReportThroughput(state, kFileSize);
  state.counters["crc"] = crc;
}

BENCHMARK(BM_CRCCoder)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CRCCoderUnix)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BoostCrc32)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ZlibCrc32)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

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
      printf("1 GiB file CRC-32: 0x%08x\n", expected);
      benchmark::RunSpecifiedBenchmarks();
    }
  }
  unlink(g_file.c_str());
  rmdir(folder.c_str());
  benchmark::Shutdown();
  return rc;
}
