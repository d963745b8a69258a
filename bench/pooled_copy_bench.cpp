// The pooled copy of a side's files to a remote cache host, next to an rsync
// daemon on loopback copying the same tree in the same run.
//
// This process is the source cache host and the Mainhost (127.0.0.2); a host
// service (kwhostd) on 127.0.0.3 serves the update library of this build
// under the client keys and receives the files through its session loop. An
// rsync daemon of this process's user listens on 127.0.0.4.
//
//   PooledSmall/pool:N   10,000 files of 4 KiB, pool sizes 1, 4, 10, 32
//   RsyncSmall           the same tree to the rsync daemon (whole files)
//   PooledBig/pool:N     4 files of KW_BENCH_BIG_MB MiB (default 256)
//   RsyncBig             the same files to the rsync daemon
// Counters: files/s and MB/s. Every run writes into a fresh folder that is
// removed afterwards (not timed).
//
// Needs the build tree's kwhostd and libKwPatchesUpdate.so and /usr/bin/rsync.
// KW_BENCH_BUILD_DIR overrides where the build is looked for (default: the
// folder above this program's). Temporary data goes under TMPDIR.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "BenchUtil.h"
#include "KwPatchesCommon/nPatchDownload/CRCTransferMgr.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "platform/CTqFile.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwHost.h"
#include "platform/KwHostTable.h"
#include "platform/KwNetConfig.h"
#include "platform/KwSafePath.h"

extern char** environ;

namespace {

constexpr int kSmallCount = 10000;
constexpr uint64_t kSmallSize = 4096;
constexpr int kBigCount = 4;

uint64_t BigSize() {
  const char* mb = std::getenv("KW_BENCH_BIG_MB");
  uint64_t n = mb ? std::strtoull(mb, nullptr, 10) : 256;
  return (n ? n : 256) << 20;
}

std::string ReadText(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

using kwbench::Addr;
using kwbench::FreePort;
using kwbench::Spawn;
using kwbench::Wait;

struct Hosts {
  std::string dir, mhRoot, rcRoot, srcSmall, srcBig, rsyncDst;
  kwnet::HostEntry mh, rc;
  pid_t service = -1, rsyncd = -1;
  uint16_t rsyncPort = 0;
  bool ok = false;
  std::string error;
  int runs = 0;

  Hosts() {
    dir = kwbench::MakeTempFolder("kwpooled");
    if (dir.empty()) {
      error = "mkdtemp failed";
      return;
    }
    mhRoot = dir + "/mh";
    rcRoot = dir + "/rc";
    rsyncDst = dir + "/rsync-dst";
    kwhost::EnsureDir(mhRoot);
    kwhost::EnsureDir(rcRoot + "/cache");
    kwhost::EnsureDir(rsyncDst);
    mh = kwbench::LoopbackHost("mh", "127.0.0.2", 1, true);
    rc = kwbench::LoopbackHost("rc", "127.0.0.3", 4, false);
    std::string table = kwnet::HostTable::Format({mh, rc});
    for (const auto& r : {std::make_pair(mhRoot, mh), std::make_pair(rcRoot, rc)}) {
      kwbench::SeedHostRoot(r.first, r.second, table);
      kwregistry::SeedPlatformType(r.second.isMainhost ? 5 : 4);
    }
    std::string build = kwbench::BuildDir();
    ::setenv("KW_HOST_ROOT", rcRoot.c_str(), 1);
    kwregistry::SeedString(kwnet::kLibrariesSection, "sLNPATCHUPDATECLIENT",
                           build + "/libKwPatchesUpdate.so");
    kwregistry::SeedString(kwnet::kLibrariesSection, "sLPUPDATEPATCHES", "LocalSPDataReqHandler");
    ::setenv("KW_HOST_ROOT", mhRoot.c_str(), 1);

    std::vector<std::string> env = kwbench::EnvironmentWithout("KW_HOST_ROOT=");
    std::vector<std::string> serviceEnv(env);
    serviceEnv.push_back("KW_HOST_ROOT=" + rcRoot);
    service = Spawn({build + "/kwhostd"}, serviceEnv, dir + "/kwhostd.out");
    bool ready = kwbench::WaitForFile(rcRoot + "/run/kwhostd.ready", 3000);
    if (service < 0 || !ready) {
      error = "the host service did not start; see " + dir + "/kwhostd.out";
      return;
    }

    // The rsync daemon of this user.
    rsyncPort = FreePort(Addr("127.0.0.4"));
    std::string conf = dir + "/rsyncd.conf";
    FILE* f = std::fopen(conf.c_str(), "w");
    if (f == nullptr) {
      error = "cannot write " + conf;
      return;
    }
    std::fprintf(f,
                 "use chroot = no\nuid = %u\ngid = %u\npid file = %s/rsyncd.pid\n"
                 "log file = %s/rsyncd.log\n[dst]\npath = %s\nread only = no\n",
                 static_cast<unsigned>(::getuid()), static_cast<unsigned>(::getgid()), dir.c_str(),
                 dir.c_str(), rsyncDst.c_str());
    std::fclose(f);
    rsyncd = Spawn({"/usr/bin/rsync", "--daemon", "--no-detach", "--config=" + conf,
                    "--address=127.0.0.4", "--port=" + std::to_string(rsyncPort)},
                   env, dir + "/rsyncd.out");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    srcSmall = dir + "/src-small";
    srcBig = dir + "/src-big";
    bool written = kwhost::EnsureDir(srcSmall + "/media") && kwhost::EnsureDir(srcBig);
    for (int i = 0; written && i < kSmallCount; ++i)
      written = kwbench::WriteXorshiftFile(
          srcSmall + "/media/f" + std::to_string(i % 100) + "_" + std::to_string(i), kSmallSize,
          100 + i);
    for (int i = 0; written && i < kBigCount; ++i)
      written = kwbench::WriteXorshiftFile(srcBig + "/big" + std::to_string(i) + ".img", BigSize(),
                                           7 + i);
    if (!written) {
      error = "cannot write the source files under " + dir;
      return;
    }
    ::sync();
    ok = true;
  }

  ~Hosts() {
    for (pid_t pid : {service, rsyncd})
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
  for (int i = 0; i < kSmallCount; ++i)
    list.emplace_back("media/f" + std::to_string(i % 100) + "_" + std::to_string(i));
  return list;
}

std::list<fileNode> BigList() {
  std::list<fileNode> list;
  for (int i = 0; i < kBigCount; ++i) list.emplace_back("big" + std::to_string(i) + ".img");
  return list;
}

// The files and bytes of every iteration as rates "files/s" and "MB/s".
void ReportFiles(benchmark::State& state, int count, uint64_t bytes) {
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(state.iterations() * count),
                                                 benchmark::Counter::kIsRate);
  kwbench::ReportThroughput(state, bytes);
}

void Pooled(benchmark::State& state, bool small) {
  Hosts& h = TheHosts();
  if (!h.ok) {
    state.SkipWithError(h.error.c_str());
    return;
  }
  kwregistry::SeedNumber("UpdateFlags", "nThreadPoolSizeRCSync",
                         static_cast<unsigned long long>(state.range(0)));
  const std::string source = small ? h.srcSmall : h.srcBig;
  const int count = small ? kSmallCount : kBigCount;
  const uint64_t bytes = small ? kSmallCount * kSmallSize : kBigCount * BigSize();
  FullVersion version;
  version.Set(VF_RELEASE, 16);
  for (auto _ : state) {
    const unsigned long job = 1000 + ++h.runs;
    std::string destination = h.rcRoot + "/cache/run" + std::to_string(job);
    std::list<fileNode> list = small ? SmallList() : BigList();
    CKwPatchesUpdateDBClient worker(nullptr, h.mh.mangledName.c_str(), 1, h.rc.mangledName.c_str(),
                                    4, nullptr, 0, nullptr, job, false);
    nPatchDownload::CTransferMgrWrapper wrapper(static_cast<long long>(job));
    long long error = 0;
    bool ok = worker.CopylooseFilesUsingTP(source.c_str(), destination.c_str(), list, nullptr,
                                           nullptr, true, 8, 8, &error, nullptr,
                                           wrapper.GetRCTransferManager(), &version, false);
    state.PauseTiming();
    CTqDirectory::Remove(destination.c_str(), true, false);
    if (!ok) {
      state.SkipWithError(("copy failed with " + std::to_string(error)).c_str());
      break;
    }
    state.ResumeTiming();
  }
  ReportFiles(state, count, bytes);
}

void Rsync(benchmark::State& state, bool small) {
  Hosts& h = TheHosts();
  if (!h.ok || h.rsyncd <= 0) {
    state.SkipWithError(h.ok ? "the rsync daemon did not start" : h.error.c_str());
    return;
  }
  const std::string source = (small ? h.srcSmall : h.srcBig) + "/";
  const int count = small ? kSmallCount : kBigCount;
  const uint64_t bytes = small ? kSmallCount * kSmallSize : kBigCount * BigSize();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  for (auto _ : state) {
    std::string run = "run" + std::to_string(++h.runs);
    pid_t pid = Spawn({"/usr/bin/rsync", "-a", "--whole-file", source,
                       "rsync://127.0.0.4:" + std::to_string(h.rsyncPort) + "/dst/" + run + "/"},
                      env, h.dir + "/rsync.out");
    int status = Wait(pid);
    state.PauseTiming();
    CTqDirectory::Remove((h.rsyncDst + "/" + run).c_str(), true, false);
    if (status != 0) {
      std::fprintf(stderr, "%s\n", ReadText(h.dir + "/rsync.out").c_str());
      state.SkipWithError("rsync failed");
      break;
    }
    state.ResumeTiming();
  }
  ReportFiles(state, count, bytes);
}

void PooledSmall(benchmark::State& state) {
  Pooled(state, true);
}
void PooledBig(benchmark::State& state) {
  Pooled(state, false);
}
void RsyncSmall(benchmark::State& state) {
  Rsync(state, true);
}
void RsyncBig(benchmark::State& state) {
  Rsync(state, false);
}

// The pool sizes of a pooled run, timed on the wall clock in milliseconds.
void PoolSizes(benchmark::internal::Benchmark* b) {
  b->ArgName("pool")->Arg(1)->Arg(4)->Arg(10)->Arg(32);
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(PooledSmall)->Apply(PoolSizes)->Iterations(2);
BENCHMARK(RsyncSmall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(PooledBig)->Apply(PoolSizes)->Iterations(1);
BENCHMARK(RsyncBig)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
