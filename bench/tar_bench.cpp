// The tar writer against GNU tar on the same trees in the same run: one
// 1 GiB file, and 20,000 small files (1 to 8 KiB) in 100 folders. Both write
// their archive into the same folder beside the program; the source files
// are read once before the first measurement so that both find them cached.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "BenchUtil.h"
#include "packages/KwMakeTar.h"
#include "platform/KwProcess.h"

namespace {

const uint64_t kBigSize = 1ULL << 30;

// Runs a program and waits for it; its exit status.
int RunProgram(const std::vector<std::string>& argv, std::string* out = nullptr,
               std::string* err = nullptr) {
  return KwProcess::Run(argv, KwProcessOptions(), out, err);
}
const int kSmallFiles = 20000;

struct Trees {
  std::string root;
  uint64_t smallBytes = 0;
};

const Trees& GetTrees() {
  static Trees trees = [] {
    Trees t;
    t.root = kwbench::MakeFolderBesideProgram("tar_bench");
    if (t.root.empty()) return t;
    mkdir((t.root + "/big").c_str(), 0755);
    if (!kwbench::WriteXorshiftFile(t.root + "/big/one.bin", kBigSize, 88172645463325252ULL))
      fprintf(stderr, "cannot write the big file\n");
    mkdir((t.root + "/small").c_str(), 0755);
    for (int i = 0; i < kSmallFiles; ++i) {
      std::string dir = t.root + "/small/d" + std::to_string(i % 100);
      mkdir(dir.c_str(), 0755);
      uint64_t size = 1024 + (static_cast<uint64_t>(i) * 2654435761ULL) % (7 * 1024);
      kwbench::WriteXorshiftFile(dir + "/f" + std::to_string(i), size, i + 1);
      t.smallBytes += size;
    }
    // Warm the page cache for both contenders.
    RunProgram({"tar", "-cf", "/dev/null", "-C", t.root, "big", "small"});
    RunProgram({"sh", "-c", "cat \"$0\"/big/one.bin > /dev/null", t.root});
    return t;
  }();
  return trees;
}

void KwTar(benchmark::State& state, const char* folder, uint64_t bytes) {
  const Trees& t = GetTrees();
  const std::string archive = t.root + "/kw.tar";
  for (auto _ : state) {
    KwMakeTar tar;
    tar.SetBaseFolder(t.root);
    if (!tar.CreateTar(archive.c_str()) || !tar.AddFolderRelative(folder) || !tar.CloseTar()) {
      state.SkipWithError(tar.GetErrorText().c_str());
      break;
    }
  }
  remove(archive.c_str());
  kwbench::ReportThroughput(state, bytes);
}

void GnuTar(benchmark::State& state, const char* folder, uint64_t bytes) {
  const Trees& t = GetTrees();
  const std::string archive = t.root + "/gnu.tar";
  for (auto _ : state) {
    std::string out, err;
    if (RunProgram({"tar", "-cf", archive, "-C", t.root, folder}, &out, &err) != 0) {
      state.SkipWithError(err.c_str());
      break;
    }
  }
  remove(archive.c_str());
  kwbench::ReportThroughput(state, bytes);
}

void BM_KwMakeTar_1GiBFile(benchmark::State& state) {
  KwTar(state, "big", kBigSize);
}
void BM_GnuTar_1GiBFile(benchmark::State& state) {
  GnuTar(state, "big", kBigSize);
}
void BM_KwMakeTar_20kSmallFiles(benchmark::State& state) {
  KwTar(state, "small", GetTrees().smallBytes);
}
void BM_GnuTar_20kSmallFiles(benchmark::State& state) {
  GnuTar(state, "small", GetTrees().smallBytes);
}

BENCHMARK(BM_KwMakeTar_1GiBFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_GnuTar_1GiBFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_KwMakeTar_20kSmallFiles)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_GnuTar_20kSmallFiles)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (GetTrees().root.empty()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  RunProgram({"rm", "-rf", GetTrees().root});
  return 0;
}
