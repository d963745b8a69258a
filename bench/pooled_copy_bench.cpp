// A remote-cache sync of files from a source cache host to a remote cache
// host, next to an rsync daemon on loopback and the raw loopback pump copying
// the same trees in the same run.
//
// Hosts, one process each:
//   mh  127.0.0.2  the Mainhost: a host service (kwhostd) serving the fake
//                  Mainhost of the test build; it answers the remote cache's
//                  question whether the source cache may push (and where).
//   sc  127.0.0.5  the source cache host: this process; it pushes a side's
//                  files with the pooled copy of the update library
//                  (CopylooseFilesUsingTP on the job's transfer manager).
//   rc  127.0.0.3  the remote cache host: a host service serving the update
//                  library of this build under the client keys; it receives
//                  the files through its session loop (trust check, safe
//                  destination, temporary file and rename).
// References on 127.0.0.4: an rsync daemon of this user, and the raw pump of
// bench/RawPump.h (the pump of bench/transport_bench).
//
//   SyncSmall/pool:N     10,000 files of 4 KiB in 100 folders, pool sizes 1, 4, 10, 32
//   RsyncSmall           the same tree to the rsync daemon (whole files)
//   PumpSmall            the same files over one raw pump connection
//   SyncBig/pool:N       4 files of KW_BENCH_BIG_MB MiB (default 256)
//   RsyncBig             the same files to the rsync daemon
//   PumpBig/conns:N      the same files over N raw pump connections (1 and 4)
// Counters: files/s and MB/s; a summary with the ratios to rsync and to the
// raw pump follows the table, with the machine's load before and after.
// Every run writes into a fresh folder that is removed afterwards (not timed).
//
// Needs the build tree's kwhostd, libKwPatchesUpdate.so and
// tests/fakemh/libkwfakemh.so (configure with tests on, the default) and
// /usr/bin/rsync. KW_BENCH_BUILD_DIR overrides where the build is looked for
// (default: the folder above this program's). Temporary data (about 1.1 GB
// at the default size) goes under TMPDIR.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "BenchUtil.h"
#include "KwPatchesCommon/nPatchDownload/CRCTransferMgr.h"
#include "RawPump.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "platform/CTqFile.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwHost.h"
#include "platform/KwHostTable.h"
#include "platform/KwMessages.h"
#include "platform/KwNetConfig.h"
#include "platform/KwSafePath.h"
#include "platform/XMLEncoder.h"

extern char** environ;

namespace {

constexpr int kSmallCount = 10000;
constexpr int kSmallFolders = 100;
constexpr uint64_t kSmallSize = 4096;
constexpr int kBigCount = 4;
// The tag of the remote cache's question to the Mainhost (ClientVerifyReq).
constexpr uint32_t kTagClientVerifyReq = 0x17bab1ba;

uint64_t BigSize() {
  const char* mb = std::getenv("KW_BENCH_BIG_MB");
  uint64_t n = mb ? std::strtoull(mb, nullptr, 10) : 256;
  return (n ? n : 256) << 20;
}

std::string SmallName(int i) {
  return "media/f" + std::to_string(i % kSmallFolders) + "/" + std::to_string(i);
}

using kwbench::Addr;
using kwbench::FreePort;
using kwbench::Spawn;
using kwbench::Wait;

struct Hosts {
  std::string dir, mhRoot, scRoot, rcRoot, rcCache, srcSmall, srcBig, rsyncDst, pumpDst;
  kwnet::HostEntry mh, sc, rc;
  pid_t mainhost = -1, remote = -1, rsyncd = -1;
  uint16_t rsyncPort = 0;
  bool ok = false;
  std::string error;
  int runs = 0;

  Hosts() {
    dir = kwbench::MakeTempFolder("kwsync");
    if (dir.empty()) {
      error = "mkdtemp failed";
      return;
    }
    mhRoot = dir + "/mh";
    scRoot = dir + "/sc";
    rcRoot = dir + "/rc";
    rcCache = rcRoot + "/cache";
    rsyncDst = dir + "/rsync-dst";
    pumpDst = dir + "/pump-dst";
    for (const std::string& d : {mhRoot + "/fakemh/replies", scRoot, rcCache, rsyncDst, pumpDst})
      kwhost::EnsureDir(d);
    mh = kwbench::LoopbackHost("mh", "127.0.0.2", 1, true);
    sc = kwbench::LoopbackHost("sc", "127.0.0.5", 4, false);
    rc = kwbench::LoopbackHost("rc", "127.0.0.3", 4, false);
    std::string table = kwnet::HostTable::Format({mh, sc, rc});
    for (const auto& r :
         {std::make_pair(mhRoot, mh), std::make_pair(scRoot, sc), std::make_pair(rcRoot, rc)}) {
      kwbench::SeedHostRoot(r.first, r.second, table);
      kwregistry::SeedPlatformType(r.second.isMainhost ? 5 : 4);
      kwregistry::SeedString("Base", "sPhysicalMachine", r.second.clientName);
      kwregistry::SeedString("Base", "sMainhostHostName", mh.mangledName);
    }
    std::string build = kwbench::BuildDir();
    ::setenv("KW_HOST_ROOT", mhRoot.c_str(), 1);
    kwregistry::SeedString(kwnet::kLibrariesSection, "sLNPATCHUPDATESERVER",
                           build + "/tests/fakemh/libkwfakemh.so");
    kwregistry::SeedString(kwnet::kLibrariesSection, "sLPREMOTEUPDATEMSGHANDLER", "FakeMHEntry");
    // The Mainhost vouches for the source cache: it may push under the
    // remote cache's cache folder.
    UpdatePatches::ClientVerifyResp verify;
    verify.setErrorCode(0);
    verify.setCachePath(rcCache);
    std::string reply;
    char tag[16];
    std::snprintf(tag, sizeof tag, "0x%08x", kTagClientVerifyReq);
    if (kwxml::Encode(verify, reply).IsError() ||
        !kwsafe::WriteFileAtomic(mhRoot + "/fakemh/replies/" + tag + ".xml", reply)) {
      error = "cannot write the Mainhost's answer";
      return;
    }
    ::setenv("KW_HOST_ROOT", rcRoot.c_str(), 1);
    kwregistry::SeedString(kwnet::kLibrariesSection, "sLNPATCHUPDATECLIENT",
                           build + "/libKwPatchesUpdate.so");
    kwregistry::SeedString(kwnet::kLibrariesSection, "sLPUPDATEPATCHES", "LocalSPDataReqHandler");
    ::setenv("KW_HOST_ROOT", scRoot.c_str(), 1);

    std::vector<std::string> env = kwbench::EnvironmentWithout("KW_HOST_ROOT=");
    for (auto& h : {std::make_pair(&mainhost, mhRoot), std::make_pair(&remote, rcRoot)}) {
      *h.first = kwbench::StartHostService(build, h.second, env);
      if (*h.first < 0) {
        error = "a host service did not start; see " + h.second + "/kwhostd.out";
        return;
      }
    }

    // The rsync daemon of this user.
    rsyncd = kwbench::StartRsyncDaemon(dir, rsyncDst, env, rsyncPort);
    if (rsyncd < 0) {
      error = "cannot write " + dir + "/rsyncd.conf";
      return;
    }

    srcSmall = dir + "/src-small";
    srcBig = dir + "/src-big";
    bool written = kwhost::EnsureDir(srcBig);
    for (int i = 0; written && i < kSmallFolders; ++i)
      written = kwhost::EnsureDir(srcSmall + "/media/f" + std::to_string(i));
    for (int i = 0; written && i < kSmallCount; ++i)
      written = kwbench::WriteXorshiftFile(srcSmall + "/" + SmallName(i), kSmallSize, 100 + i);
    for (int i = 0; written && i < kBigCount; ++i)
      written = kwbench::WriteXorshiftFile(srcBig + "/big" + std::to_string(i) + ".img", BigSize(),
                                           7 + i);
    if (!written) {
      error = "cannot write the source files under " + dir;
      return;
    }
    // Write everything back now, so that no run pays for the set-up's writes;
    // then write and drop a file as large as the big tree, so that the first
    // timed run finds as much free memory for its writes as the later ones.
    ::sync();
    std::string scratch = dir + "/scratch.img";
    kwbench::WriteXorshiftFile(scratch, kBigCount * BigSize(), 3);
    ::sync();
    ::unlink(scratch.c_str());
    ok = true;
  }

  ~Hosts() {
    for (pid_t pid : {remote, mainhost, rsyncd})
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        Wait(pid);
      }
    if (!dir.empty()) CTqDirectory::Remove(dir.c_str(), true, false);
  }
};

Hosts& TheHosts() {
  static Hosts hosts;
  return hosts;
}

std::list<fileNode> SmallList() {
  std::list<fileNode> list;
  for (int i = 0; i < kSmallCount; ++i) list.emplace_back(SmallName(i));
  return list;
}

std::list<fileNode> BigList() {
  std::list<fileNode> list;
  for (int i = 0; i < kBigCount; ++i) list.emplace_back("big" + std::to_string(i) + ".img");
  return list;
}

// Between runs (not timed): drops what a run received and writes the rest
// back, so that the next run starts from the same state.
void CleanUp(const std::string& path) {
  CTqDirectory::Remove(path.c_str(), true, false);
  ::sync();
}

// The files and bytes of every iteration as rates "files/s" and "MB/s".
void ReportFiles(benchmark::State& state, int count, uint64_t bytes) {
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(state.iterations() * count),
                                                 benchmark::Counter::kIsRate);
  kwbench::ReportThroughput(state, bytes);
}

bool Ready(benchmark::State& state) {
  Hosts& h = TheHosts();
  if (!h.ok) state.SkipWithError(h.error.c_str());
  return h.ok;
}

void Sync(benchmark::State& state, bool small) {
  if (!Ready(state)) return;
  Hosts& h = TheHosts();
  kwregistry::SeedNumber("UpdateFlags", "nThreadPoolSizeRCSync",
                         static_cast<unsigned long long>(state.range(0)));
  const std::string source = small ? h.srcSmall : h.srcBig;
  const int count = small ? kSmallCount : kBigCount;
  const uint64_t bytes = small ? kSmallCount * kSmallSize : kBigCount * BigSize();
  FullVersion version;
  version.Set(VF_RELEASE, 16);
  for (auto _ : state) {
    const unsigned long job = 1000 + ++h.runs;
    std::string destination = h.rcCache + "/run" + std::to_string(job);
    std::list<fileNode> list = small ? SmallList() : BigList();
    CKwPatchesUpdateDBClient worker(nullptr, h.sc.mangledName.c_str(), 4, h.rc.mangledName.c_str(),
                                    4, nullptr, 0, nullptr, job, false);
    nPatchDownload::CTransferMgrWrapper wrapper(static_cast<long long>(job));
    long long error = 0;
    bool ok = worker.CopylooseFilesUsingTP(source.c_str(), destination.c_str(), list, nullptr,
                                           nullptr, true, 8, 8, &error, nullptr,
                                           wrapper.GetRCTransferManager(), &version, false);
    state.PauseTiming();
    CleanUp(destination);
    if (!ok) {
      state.SkipWithError(("copy failed with " + std::to_string(error)).c_str());
      break;
    }
    state.ResumeTiming();
  }
  ReportFiles(state, count, bytes);
}

void Rsync(benchmark::State& state, bool small) {
  if (!Ready(state)) return;
  Hosts& h = TheHosts();
  if (h.rsyncd <= 0) return state.SkipWithError("the rsync daemon did not start");
  const std::string source = (small ? h.srcSmall : h.srcBig) + "/";
  const int count = small ? kSmallCount : kBigCount;
  const uint64_t bytes = small ? kSmallCount * kSmallSize : kBigCount * BigSize();
  std::vector<std::string> env = kwbench::EnvironmentWithout("KW_HOST_ROOT=");
  for (auto _ : state) {
    std::string run = "run" + std::to_string(++h.runs);
    pid_t pid = Spawn({"/usr/bin/rsync", "-a", "--whole-file", source,
                       "rsync://127.0.0.4:" + std::to_string(h.rsyncPort) + "/dst/" + run + "/"},
                      env, h.dir + "/rsync.out");
    int status = Wait(pid);
    state.PauseTiming();
    CleanUp(h.rsyncDst + "/" + run);
    if (status != 0) {
      std::fprintf(stderr, "%s\n", kwbench::ReadText(h.dir + "/rsync.out").c_str());
      state.SkipWithError("rsync failed");
      break;
    }
    state.ResumeTiming();
  }
  ReportFiles(state, count, bytes);
}

// The files of a run over the raw pump, spread over conns connections.
void Pump(benchmark::State& state, bool small, int conns) {
  if (!Ready(state)) return;
  Hosts& h = TheHosts();
  const int count = small ? kSmallCount : kBigCount;
  const uint64_t bytes = small ? kSmallCount * kSmallSize : kBigCount * BigSize();
  std::string dest;
  kwbench::RawServer server([&](int fd) { kwbench::PumpReceive(fd, dest); });
  for (auto _ : state) {
    dest = h.pumpDst + "/run" + std::to_string(++h.runs);
    state.PauseTiming();
    for (int i = 0; small && i < kSmallFolders; ++i)
      kwhost::EnsureDir(dest + "/media/f" + std::to_string(i));
    kwhost::EnsureDir(dest);
    state.ResumeTiming();
    std::vector<std::thread> senders;
    std::vector<char> ok(static_cast<size_t>(conns), 0);
    for (int c = 0; c < conns; ++c)
      senders.emplace_back([&, c] {
        int fd = server.Connect();
        bool good = fd >= 0;
        for (int i = c; good && i < count; i += conns)
          good = small ? kwbench::PumpSend(fd, h.srcSmall, SmallName(i))
                       : kwbench::PumpSend(fd, h.srcBig, "big" + std::to_string(i) + ".img");
        ok[static_cast<size_t>(c)] = good && kwbench::PumpEnd(fd);
        if (fd >= 0) ::close(fd);
      });
    for (auto& t : senders) t.join();
    state.PauseTiming();
    CleanUp(dest);
    bool all = true;
    for (char o : ok) all = all && o;
    if (!all) {
      state.SkipWithError("raw pump copy failed");
      break;
    }
    state.ResumeTiming();
  }
  ReportFiles(state, count, bytes);
}

void SyncSmall(benchmark::State& state) {
  Sync(state, true);
}
void SyncBig(benchmark::State& state) {
  Sync(state, false);
}
void RsyncSmall(benchmark::State& state) {
  Rsync(state, true);
}
void RsyncBig(benchmark::State& state) {
  Rsync(state, false);
}
void PumpSmall(benchmark::State& state) {
  Pump(state, true, 1);
}
void PumpBig(benchmark::State& state) {
  Pump(state, false, static_cast<int>(state.range(0)));
}

// The pool sizes of a pooled run, timed on the wall clock in milliseconds.
void PoolSizes(benchmark::internal::Benchmark* b) {
  b->ArgName("pool")->Arg(1)->Arg(4)->Arg(10)->Arg(32);
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(SyncSmall)->Apply(PoolSizes)->Iterations(2);
BENCHMARK(RsyncSmall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(PumpSmall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(SyncBig)->Apply(PoolSizes)->Iterations(2);
BENCHMARK(RsyncBig)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(PumpBig)
    ->ArgName("conns")
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// The console table, and the rates of every run kept for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      auto files = run.counters.find("files/s");
      auto mb = run.counters.find("MB/s");
      if (files != run.counters.end() && mb != run.counters.end())
        rates[run.benchmark_name()] = {files->second.value, mb->second.value};
    }
    ConsoleReporter::ReportRuns(runs);
  }

  struct Rate {
    double files = 0, mb = 0;
  };
  std::map<std::string, Rate> rates;

  // The rate of the first run whose name begins with prefix; null when none.
  const Rate* Find(const std::string& prefix) const {
    for (const auto& r : rates)
      if (r.first.compare(0, prefix.size(), prefix) == 0) return &r.second;
    return nullptr;
  }
};

void PrintSummary(const SummaryReporter& r, const std::string& loadBefore) {
  std::printf("\nSummary (load average before: %s, after: %s; %u processors)\n", loadBefore.c_str(),
              kwbench::LoadAverage().c_str(), std::thread::hardware_concurrency());
  const SummaryReporter::Rate* rsyncSmall = r.Find("RsyncSmall");
  const SummaryReporter::Rate* pumpSmall = r.Find("PumpSmall");
  const SummaryReporter::Rate* rsyncBig = r.Find("RsyncBig");
  const SummaryReporter::Rate* pump1 = r.Find("PumpBig/conns:1/");
  const SummaryReporter::Rate* pump4 = r.Find("PumpBig/conns:4/");
  auto ratio = [](double a, const SummaryReporter::Rate* b, bool files) {
    double d = b ? (files ? b->files : b->mb) : 0;
    return d > 0 ? a / d : 0.0;
  };
  std::printf("  %d files of %llu KiB: rsync %.0f files/s, raw pump %.0f files/s\n", kSmallCount,
              static_cast<unsigned long long>(kSmallSize >> 10), rsyncSmall ? rsyncSmall->files : 0,
              pumpSmall ? pumpSmall->files : 0);
  for (int pool : {1, 4, 10, 32}) {
    const SummaryReporter::Rate* s = r.Find("SyncSmall/pool:" + std::to_string(pool) + "/");
    if (s == nullptr) continue;
    std::printf("    pool %2d: %8.0f files/s %8.1f MB/s  x%.2f of rsync  x%.2f of the pump\n", pool,
                s->files, s->mb, ratio(s->files, rsyncSmall, true),
                ratio(s->files, pumpSmall, true));
  }
  std::printf(
      "  %d files of %llu MiB: rsync %.0f MB/s, raw pump %.0f MB/s (1 connection), %.0f "
      "MB/s (4)\n",
      kBigCount, static_cast<unsigned long long>(BigSize() >> 20), rsyncBig ? rsyncBig->mb : 0,
      pump1 ? pump1->mb : 0, pump4 ? pump4->mb : 0);
  for (int pool : {1, 4, 10, 32}) {
    const SummaryReporter::Rate* s = r.Find("SyncBig/pool:" + std::to_string(pool) + "/");
    if (s == nullptr) continue;
    std::printf("    pool %2d: %8.0f MB/s  x%.2f of rsync  x%.2f of the pump (1)  x%.2f (4)\n",
                pool, s->mb, ratio(s->mb, rsyncBig, false), ratio(s->mb, pump1, false),
                ratio(s->mb, pump4, false));
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::string loadBefore = kwbench::LoadAverage();
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintSummary(reporter, loadBefore);
  benchmark::Shutdown();
  return 0;
}
