// Checksums of a whole software cache on the per-job pool
// (KWUpdateCache::CalculateFileCksumForDir), against ISA-L's crc32_gzip_refl
// and zlib's crc32() over the same files with the same number of threads, and
// (small files) against `rhash --crc32 -r` over the same tree, in the same run.
//
// Two generated caches, made in a private folder beside this program and
// deleted at the end:
//   large: about 2 GiB in 16 files of 128 MiB
//   small: 100,000 files of 1 to 4 KiB in 100 folders
// Each is checksummed with the pool at 1, 2, 5 and 8 threads (registry value
// UpdateFlags / nThreadPoolSizeCheck). The calling thread walks beside the
// pool's threads, so a pool of t threads has t + 1 walkers; the references
// walk the same tree and spread the files over as many std::threads (t + 1).
// rhash runs when it is installed (it is not a build dependency; apt-get
// install rhash) and a first run of it succeeds; otherwise one line says why
// its reference is skipped.
//
// Counters: MB/s, files/s and cpu_ms (the CPU time of every thread of the
// process an iteration). A summary after the table gives, per pool size, the
// wall time and the CPU time of the library and of each reference, medians of
// the repetitions (--benchmark_repetitions; bench/run_checksums.sh runs 3), and
// the machine's load.
//
// Both caches are read once before the measurements (and the results of the
// library and of zlib compared), so every run reads from the page cache.
// Sizes can be lowered for a quick run: KW_BENCH_LARGE_MIB, KW_BENCH_SMALL_FILES.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#ifdef KW_HAVE_ISAL
#include <isa-l.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "BenchUtil.h"
#include "KwPatchesCommon/UpdateCache.h"
#include "common/KwOSTypes.h"
#include "platform/CTqFile.h"
#include "platform/KWPlatformInfo.h"

namespace fs = std::filesystem;

namespace {

std::string g_large;
std::string g_small;
uint64_t g_largeBytes = 0;
uint64_t g_smallBytes = 0;
size_t g_largeFiles = 0;
size_t g_smallFiles = 0;

// xorshift64 content; the seed picks where the sequence starts.
bool WriteRandomFile(const std::string& path, uint64_t size, uint64_t seed) {
  return kwbench::WriteXorshiftFile(path, size, seed * 0x9E3779B97F4A7C15ull + 1);
}

bool MakeCaches(const std::string& folder) {
  g_large = folder + "/large";
  g_small = folder + "/small";
  const uint64_t largeMiB = kwbench::EnvNumber("KW_BENCH_LARGE_MIB", 2048);
  const uint64_t smallFiles = kwbench::EnvNumber("KW_BENCH_SMALL_FILES", 100000);
  fs::create_directories(g_large + "/KWMedia/11.0.0/Windows");
  const uint64_t fileSize = 128ull << 20;
  for (uint64_t done = 0, i = 0; done < (largeMiB << 20); ++i) {
    uint64_t size = std::min<uint64_t>(fileSize, (largeMiB << 20) - done);
    if (!WriteRandomFile(g_large + "/KWMedia/11.0.0/Windows/pkg" + std::to_string(i) + ".cab", size,
                         i + 1))
      return false;
    done += size;
    g_largeBytes += size;
    ++g_largeFiles;
  }
  for (uint64_t i = 0; i < smallFiles; ++i) {
    std::string dir = g_small + "/KWUpdates/10.0.0/WinX64/Updates/u" + std::to_string(i % 100);
    if (i < 100) fs::create_directories(dir);
    uint64_t size = 1024 + (i * 7919) % 3072;
    if (!WriteRandomFile(dir + "/f" + std::to_string(i) + ".dll", size, i + 1000)) return false;
    g_smallBytes += size;
    ++g_smallFiles;
  }
  return true;
}

uint32_t ZlibUpdate(uint32_t crc, const unsigned char* p, size_t n) {
  return static_cast<uint32_t>(crc32(crc, p, static_cast<uInt>(n)));
}
#ifdef KW_HAVE_ISAL
uint32_t IsalUpdate(uint32_t crc, const unsigned char* p, size_t n) {
  return crc32_gzip_refl(crc, p, static_cast<uint64_t>(n));
}
#endif
typedef uint32_t (*CrcUpdate)(uint32_t, const unsigned char*, size_t);

// Reference: walk the tree, then spread the files over threads.
std::map<std::string, uint32_t> RefTree(const std::string& root, int threads, CrcUpdate update) {
  std::vector<std::string> files;
  for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
    if (it->is_regular_file() && !it->is_symlink()) files.push_back(it->path().string());
  std::vector<uint32_t> crcs(files.size());
  std::atomic<size_t> next(0);
  auto work = [&]() {
    std::vector<unsigned char> buffer(1 << 20);
    for (size_t i = next++; i < files.size(); i = next++) {
      int fd = open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      uint32_t c = 0;
      ssize_t n;
      while ((n = read(fd, buffer.data(), buffer.size())) > 0)
        c = update(c, buffer.data(), static_cast<size_t>(n));
      close(fd);
      crcs[i] = c;
    }
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(work);
  for (std::thread& t : pool) t.join();
  std::map<std::string, uint32_t> out;
  for (size_t i = 0; i < files.size(); ++i) out[files[i].substr(root.size() + 1)] = crcs[i];
  return out;
}

void SetPoolSize(int threads) {
  kwregistry::SeedNumber("UpdateFlags", "nThreadPoolSizeCheck",
                         static_cast<unsigned long long>(threads));
}

// cpu_ms: the CPU time of all threads per iteration, a figure that a busy
// machine changes less than the real time.
void Report(benchmark::State& state, uint64_t bytes, size_t files, double cpuMs) {
  kwbench::ReportThroughput(state, bytes);
  if (state.iterations() > 0)
    state.counters["cpu_ms"] = cpuMs / static_cast<double>(state.iterations());
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(state.iterations() * files),
                                                 benchmark::Counter::kIsRate);
}

void RunLibrary(benchmark::State& state, const std::string& root, uint64_t bytes, size_t files) {
  const int threads = static_cast<int>(state.range(0));
  SetPoolSize(threads);
  const double cpuAtStart = kwbench::SelfCpuMs();
  for (auto _ : state) {
    KWUpdateCache cache(4711, false);
    std::vector<UpdatePatches::File> out;
    out.reserve(files);
    if (!cache.CalculateFileCksumForDir(root, "", false, true, out) || out.size() != files) {
      state.SkipWithError("CalculateFileCksumForDir failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, bytes, files, kwbench::SelfCpuMs() - cpuAtStart);
}

// The reference beside a pool of state.range(0) threads: as many walkers as
// the pool and the calling thread.
void RunRef(benchmark::State& state, const std::string& root, uint64_t bytes, size_t files,
            CrcUpdate update) {
  const int threads = static_cast<int>(state.range(0)) + 1;
  const double cpuAtStart = kwbench::SelfCpuMs();
  for (auto _ : state) {
    std::map<std::string, uint32_t> out = RefTree(root, threads, update);
    if (out.size() != files) {
      state.SkipWithError("the reference listed another number of files");
      return;
    }
    benchmark::DoNotOptimize(out.size());
  }
  Report(state, bytes, files, kwbench::SelfCpuMs() - cpuAtStart);
}

void BM_LargeFiles_KWUpdateCache(benchmark::State& state) {
  RunLibrary(state, g_large, g_largeBytes, g_largeFiles);
}
void BM_LargeFiles_ZlibThreads(benchmark::State& state) {
  RunRef(state, g_large, g_largeBytes, g_largeFiles, ZlibUpdate);
}
void BM_SmallFiles_KWUpdateCache(benchmark::State& state) {
  RunLibrary(state, g_small, g_smallBytes, g_smallFiles);
}
void BM_SmallFiles_ZlibThreads(benchmark::State& state) {
  RunRef(state, g_small, g_smallBytes, g_smallFiles, ZlibUpdate);
}
#ifdef KW_HAVE_ISAL
void BM_LargeFiles_IsalThreads(benchmark::State& state) {
  RunRef(state, g_large, g_largeBytes, g_largeFiles, IsalUpdate);
}
void BM_SmallFiles_IsalThreads(benchmark::State& state) {
  RunRef(state, g_small, g_smallBytes, g_smallFiles, IsalUpdate);
}
#endif

// `rhash --crc32 -r <root>` once, its output thrown away: "" when it ran and
// succeeded, else why not.
std::string RunRhash(const std::string& root) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string path = root;
  char* argv[] = {const_cast<char*>("rhash"), const_cast<char*>("--crc32"), const_cast<char*>("-r"),
                  &path[0], nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "rhash", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == ENOENT) return "rhash is not installed (apt-get install rhash)";
  if (rc != 0) return std::string("rhash cannot be started: ") + strerror(rc);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return "rhash's end was not seen";
  if (WIFSIGNALED(status)) return "rhash was ended by signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) != 0)
    return "rhash --crc32 -r on the small cache failed with exit code " +
           std::to_string(WEXITSTATUS(status));
  return "";
}

// `rhash --crc32 -r <small cache>`; registered only when a first run of it
// succeeded (main), so that a missing or failing rhash is said once.
void BM_SmallFiles_Rhash(benchmark::State& state) {
  const double cpuAtStart = kwbench::SelfCpuMs();
  for (auto _ : state) {
    const std::string why = RunRhash(g_small);
    if (!why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
  }
  Report(state, g_smallBytes, g_smallFiles, kwbench::SelfCpuMs() - cpuAtStart);
}

#define KW_THREADS ArgName("pool")->Arg(1)->Arg(2)->Arg(5)->Arg(8)
BENCHMARK(BM_LargeFiles_KWUpdateCache)
    ->KW_THREADS->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK(BM_LargeFiles_ZlibThreads)
    ->KW_THREADS->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
#ifdef KW_HAVE_ISAL
BENCHMARK(BM_LargeFiles_IsalThreads)
    ->KW_THREADS->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
#endif
BENCHMARK(BM_SmallFiles_KWUpdateCache)
    ->KW_THREADS->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK(BM_SmallFiles_ZlibThreads)
    ->KW_THREADS->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
#ifdef KW_HAVE_ISAL
BENCHMARK(BM_SmallFiles_IsalThreads)
    ->KW_THREADS->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
#endif

// Per pool size, the wall and CPU time of the library and of the references
// (medians of the repetitions).
void PrintSummary(const kwbench::RateReporter& r, const std::string& loadBefore) {
  kwbench::PrintSummaryHeading(r, loadBefore);
  for (const char* set : {"LargeFiles", "SmallFiles"}) {
    const bool small = std::string(set) == "SmallFiles";
    std::printf("  %s: %zu files, %llu bytes\n", small ? "small cache" : "large cache",
                small ? g_smallFiles : g_largeFiles,
                static_cast<unsigned long long>(small ? g_smallBytes : g_largeBytes));
    for (int pool : {1, 2, 5, 8}) {
      const std::string arg = "/pool:" + std::to_string(pool) + "/";
      const kwbench::RateReporter::Rate* lib =
          r.Find(std::string("BM_") + set + "_KWUpdateCache" + arg);
      if (lib == nullptr) continue;
      std::printf("    pool %d (%d walkers): library %8.1f ms wall %8.1f ms CPU", pool, pool + 1,
                  lib->realMs, lib->Counter("cpu_ms"));
      for (const char* ref : {"IsalThreads", "ZlibThreads"}) {
        const kwbench::RateReporter::Rate* other =
            r.Find(std::string("BM_") + set + "_" + ref + arg);
        if (other == nullptr || other->realMs <= 0 || other->Counter("cpu_ms") <= 0) continue;
        std::printf(" | %s %8.1f ms wall %8.1f ms CPU, library x%.2f wall x%.2f CPU",
                    ref[0] == 'I' ? "ISA-L" : "zlib", other->realMs, other->Counter("cpu_ms"),
                    lib->realMs / other->realMs, lib->Counter("cpu_ms") / other->Counter("cpu_ms"));
      }
      std::printf("\n");
    }
  }
  if (const kwbench::RateReporter::Rate* rhash = r.Find("BM_SmallFiles_Rhash"))
    std::printf("  rhash --crc32 -r (small cache): %.1f ms wall\n", rhash->realMs);
}

// The library's list and the zlib reference agree on every file.
bool SameChecksums(const std::string& root) {
  KWUpdateCache cache(4712, false);
  std::vector<UpdatePatches::File> out;
  if (!cache.CalculateFileCksumForDir(root, "", false, true, out)) return false;
  std::map<std::string, uint32_t> ref = RefTree(root, 8, ZlibUpdate);
  if (out.size() != ref.size()) return false;
  for (const UpdatePatches::File& f : out) {
    auto it = ref.find(f.getName());
    if (it == ref.end() || f.getChecksum() != std::to_string(it->second)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const std::string folder = kwbench::MakeFolderBesideProgram("cache_checksum_bench");
  if (folder.empty()) return 1;
  // A host of its own: registry (pool size), logs at level 0.
  setenv("KW_HOST_ROOT", (folder + "/host").c_str(), 1);
  fs::create_directories(folder + "/host");
  kwregistry::SeedNumber("EventManager", "nDebugLevel", 0);
  SetOSTypesInfo();

  int rc = 0;
  if (!MakeCaches(folder)) {
    fprintf(stderr, "cannot write the caches under %s: %s\n", folder.c_str(), strerror(errno));
    rc = 1;
  } else if (!SameChecksums(g_large) || !SameChecksums(g_small)) {
    fprintf(stderr, "the library and zlib disagree\n");
    rc = 1;
  } else {
    printf("large cache: %zu files, %llu bytes; small cache: %zu files, %llu bytes\n", g_largeFiles,
           static_cast<unsigned long long>(g_largeBytes), g_smallFiles,
           static_cast<unsigned long long>(g_smallBytes));
    // The rhash reference runs only when rhash runs at all: otherwise one
    // line says why, instead of an error for each repetition.
    const std::string rhashFault = RunRhash(g_small);
    if (rhashFault.empty())
      benchmark::RegisterBenchmark("BM_SmallFiles_Rhash", BM_SmallFiles_Rhash)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(2)
          ->UseRealTime();
    else
      printf("rhash reference skipped: %s\n", rhashFault.c_str());
    const std::string loadBefore = kwbench::LoadAverage();
    kwbench::RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintSummary(reporter, loadBefore);
  }
  kwbench::RemoveBenchTree(folder);
  return rc;
}
