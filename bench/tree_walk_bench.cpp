// The library's tree walk over a tree of 20,000 files in 100 folders (warm
// page cache): a walk that looks at every entry, one that takes the kinds of
// the entries from the listings, and the depth count built on it, next to
// two references of the same run over the same tree: the C library's nftw
// (which looks at every entry) and the find program as a process of its own
// (which takes kinds from the listings). Compare medians of repetitions (one
// command line):
//   bash bench/run.sh tree_walk_bench --benchmark_repetitions=9
//     --benchmark_report_aggregates_only=true
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "BenchUtil.h"
#include "platform/KwFd.h"
#include "platform/KwFolder.h"
#include "platform/KwTreeWalk.h"

namespace {

const int kFolders = 100;
const int kFilesEach = 200;

// The tree, made once beside the program and removed at the end.
struct Tree {
  std::string root;
  Tree() {
    root = kwbench::MakeFolderBesideProgram("tree_walk_bench");
    for (int d = 0; d < kFolders && !root.empty(); ++d) {
      const std::string folder = root + "/d" + std::to_string(d);
      ::mkdir(folder.c_str(), 0755);
      for (int f = 0; f < kFilesEach; ++f) {
        kwio::KwFd fd(::open((folder + "/f" + std::to_string(f)).c_str(),
                             O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      }
    }
  }
  ~Tree() {
    kwfolder::Folder parent;
    if (kwfolder::Reach(ParentOf(root), ParentOf(root), kwfolder::kNone, parent).IsSuccess())
      parent.Remove(NameOf(root));
  }
  static std::string ParentOf(const std::string& p) { return p.substr(0, p.rfind('/')); }
  static std::string NameOf(const std::string& p) { return p.substr(p.rfind('/') + 1); }
};

Tree& TheTree() {
  static Tree tree;
  return tree;
}

const long kEntries = kFolders + static_cast<long>(kFolders) * kFilesEach;

void Walk(benchmark::State& state, bool kindsFromListing) {
  const std::string& root = TheTree().root;
  kwio::KwFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  long seen = 0;
  kwtree::Visitor visitor;
  visitor.kindsFromListing = kindsFromListing;
  visitor.enter = [&](const kwtree::Entry&) {
    ++seen;
    return kwtree::Next::kGoOn;
  };
  for (auto _ : state) {
    seen = 0;
    kwtree::Walk(fd.get(), root, visitor);
    if (seen != kEntries) state.SkipWithError("the walk saw another number of entries");
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_WalkLookingAtEveryEntry(benchmark::State& state) {
  Walk(state, false);
}
void BM_WalkWithKindsFromTheListing(benchmark::State& state) {
  Walk(state, true);
}

void BM_TreeDepth(benchmark::State& state) {
  const std::string& root = TheTree().root;
  kwio::KwFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (auto _ : state) {
    int depth = 0;
    kwtree::TreeDepth(fd.get(), root, kwtree::kMaxPathWalkDepth, depth);
    if (depth != 1) state.SkipWithError("another depth");
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

long g_nftwSeen = 0;
int CountEntry(const char*, const struct stat*, int, struct FTW*) {
  ++g_nftwSeen;
  return 0;
}

// Reference: the C library's walk, which looks at every entry.
void BM_ReferenceNftw(benchmark::State& state) {
  const std::string& root = TheTree().root;
  for (auto _ : state) {
    g_nftwSeen = 0;
    ::nftw(root.c_str(), CountEntry, 16, FTW_PHYS);
    if (g_nftwSeen != kEntries + 1) state.SkipWithError("nftw saw another number of entries");
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

// Reference: "find <tree> -type d" as a process (its start included), which
// takes the kinds from the listings.
void BM_ReferenceFindProcess(benchmark::State& state) {
  const std::string& root = TheTree().root;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"find", root, "-type", "d"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, "find", &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("find could not be started");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  state.SetItemsProcessed(state.iterations() * kEntries);
}

BENCHMARK(BM_WalkLookingAtEveryEntry)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WalkWithKindsFromTheListing)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TreeDepth)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReferenceNftw)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReferenceFindProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
