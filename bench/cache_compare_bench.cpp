// The file-list comparison of a source cache against a remote cache's report
// (n files on each side, one in ten changed, one in twenty only on one side),
// the whole comparison of two caches of one release and OS side with n media
// files each (conversion, comparison and retention of the delete list), and
// the retention pass over a delete list of n media files against a source
// list of n. All should grow close to linearly with n.
#include <cstdio>
#include <string>
#include <vector>

#include "BenchUtil.h"
#include "KwPatchesCommon/UpdateCache.h"
#include "KwPatchesCommon/UpdateCacheUtil.h"
#include "common/KwOSTypes.h"

namespace {

std::string NameOf(int i) {
  char name[96];
  snprintf(name, sizeof(name), "BinaryPayload/pkg%03d/sub%02d/file%06d.dll", i % 500, i % 37, i);
  return name;
}

void MakeLists(int n, std::vector<UpdatePatches::File>& source,
               std::vector<UpdatePatches::File>& remote) {
  source.clear();
  remote.clear();
  for (int i = 0; i < n; ++i) {
    std::string sum = std::to_string(2654435761u * static_cast<unsigned>(i));
    if (i % 20 != 0) source.push_back(kwcache::MakeFile(NameOf(i), sum));
    if (i % 20 != 1) remote.push_back(kwcache::MakeFile(NameOf(i), i % 10 == 5 ? "1" : sum));
  }
}

void BM_CompareFileCksums(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  KWUpdateCache cache(1, false);
  std::vector<UpdatePatches::File> source, remote;
  MakeLists(n, source, remote);
  // The caller's lists are built and dropped outside the measured part.
  std::vector<UpdatePatches::File> s, r, send, del;
  for (auto _ : state) {
    state.PauseTiming();
    s = source;
    r = remote;
    send.clear();
    del.clear();
    state.ResumeTiming();
    cache.CompareFileCksums(&s, &r, send, del);
    benchmark::DoNotOptimize(send.size() + del.size());
  }
  state.SetComplexityN(n);
}

UpdatePatches::FilesForRel MediaRelease(const std::vector<UpdatePatches::File>& files) {
  std::vector<UpdatePatches::BinaryV11> media;
  for (const auto& f : files) {
    UpdatePatches::BinaryV11 b;
    b.setPath(f.getName());
    b.setChecksum(f.getChecksum());
    media.push_back(b);
  }
  UpdatePatches::FilesForOS os;
  os.setOsId(3);
  kwcache::SetListField(os, UpdatePatches::FilesForOS::kFieldMediaFiles, media);
  UpdatePatches::FilesForRel rel;
  rel.setReleaseId(16);
  kwcache::SetListField(rel, UpdatePatches::FilesForRel::kFieldOsFiles,
                        std::vector<UpdatePatches::FilesForOS>{os});
  return rel;
}

void BM_RetainFilesNeededForCache(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  SetOSTypesInfo();
  KWUpdateCache cache(1, false);
  std::vector<UpdatePatches::File> source, remote;
  MakeLists(n, source, remote);
  std::vector<UpdatePatches::FilesForRel> src = {MediaRelease(source)};
  std::vector<UpdatePatches::FilesForRel> del0 = {MediaRelease(remote)};
  std::vector<UpdatePatches::FilesForRel> del;
  for (auto _ : state) {
    state.PauseTiming();
    del = del0;
    state.ResumeTiming();
    cache.RetainFilesNeededForCache(&del, &src);
    benchmark::DoNotOptimize(del.size());
  }
  state.SetComplexityN(n);
}

void BM_CompareCacheFiles(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  SetOSTypesInfo();
  KWUpdateCache cache(1, false);
  std::vector<UpdatePatches::File> source, remote;
  MakeLists(n, source, remote);
  const std::vector<UpdatePatches::FilesForRel> local0 = {MediaRelease(source)};
  const std::vector<UpdatePatches::FilesForRel> remote0 = {MediaRelease(remote)};
  std::vector<UpdatePatches::FilesForRel> local, rem, send, del, osDel;
  for (auto _ : state) {
    state.PauseTiming();
    local = local0;
    rem = remote0;
    send.clear();
    del.clear();
    osDel.clear();
    state.ResumeTiming();
    cache.CompareCacheFiles(&local, &rem, &send, &del, false, &osDel);
    benchmark::DoNotOptimize(send.size() + del.size());
  }
  state.SetComplexityN(n);
}

// The list sizes of every benchmark here, timed in milliseconds with a
// linear fit.
void ListSizes(benchmark::internal::Benchmark* b) {
  for (int n : {5000, 10000, 20000, 50000}) b->Arg(n);
  b->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
}

BENCHMARK(BM_CompareFileCksums)->Apply(ListSizes);
BENCHMARK(BM_CompareCacheFiles)->Apply(ListSizes);
BENCHMARK(BM_RetainFilesNeededForCache)->Apply(ListSizes);

}  // namespace

BENCHMARK_MAIN();
