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
// References on 127.0.0.4: an rsync daemon of this user, "tar | socat" (GNU
// tar writing the tree into socat, a listening socat writing into tar -x), and
// the raw pump of bench/RawPump.h (the pump of bench/transport_bench).
//
//   SyncSmall/pool:N     10,000 files of 4 KiB in 100 folders, pool sizes 1, 4, 10, 32
//   RsyncSmall           the same tree to the rsync daemon (whole files)
//   TarSocatSmall        the same tree through tar | socat
//   PumpSmall            the same files over one raw pump connection
//   SyncBig/pool:N       4 files of KW_BENCH_BIG_MB MiB (default 256)
//   RsyncBig             the same files to the rsync daemon
//   TarSocatBig          the same files through tar | socat
//   PumpBig/conns:N      the same files over N raw pump connections (1 and 4)
// Counters: files/s and MB/s; for the pooled copy and tar | socat also the
// CPU time a file of the receiving side (the remote cache's host service;
// socat and tar -x) and of the sending side (this process; tar -c and socat),
// rx_cpu_us/file and tx_cpu_us/file. Each case runs once a repetition, 3
// repetitions unless --benchmark_repetitions says otherwise; the summary after
// the table gives the medians of the repetitions with the ratios to rsync, to
// tar | socat and to the raw pump, and the machine's load before and after.
// Every run writes into a fresh folder that is removed afterwards (not timed).
//
// Needs the build tree's kwhostd, libKwPatchesUpdate.so and
// tests/fakemh/libkwfakemh.so (configure with tests on, the default) and
// /usr/bin/rsync (and /usr/bin/socat and tar for tar | socat). KW_BENCH_BUILD_DIR overrides where
// the build is looked for (default: the folder above this program's). Temporary data (about 1.1 GB
// at the default size) goes under TMPDIR.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BenchUtil.h"
#include "nPatchDownload/CRCTransferMgr.h"
#include "RawPump.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwHost.h"
#include "tests/support/SetUpFiles.h"

namespace {

constexpr int kSmallCount = 10000;
constexpr int kSmallFolders = 100;
constexpr uint64_t kSmallSize = 4096;
constexpr int kBigCount = 4;

uint64_t BigSize() {
  const uint64_t n = kwbench::EnvNumber("KW_BENCH_BIG_MB", 256);
  return (n ? n : 256) << 20;
}

std::string SmallName(int i) {
  return "media/f" + std::to_string(i % kSmallFolders) + "/" + std::to_string(i);
}

struct Hosts : kwbench::PushHosts {
  std::string rcCache, srcSmall, srcBig, pumpDst, tarDst;
  bool ok = false;

  // The source host is the source cache, the target the remote cache, which
  // receives under its folder "cache".
  Hosts() {
    if (!Start("kwsync", "sc", "rc", "/cache", {"pump-dst", "tar-dst"})) return;
    rcCache = targetRoot + "/cache";
    pumpDst = dir + "/pump-dst";
    tarDst = dir + "/tar-dst";
    srcSmall = dir + "/src-small";
    srcBig = dir + "/src-big";
    bool written = kwtest::MakeFolders(srcBig);
    for (int i = 0; written && i < kSmallFolders; ++i)
      written = kwtest::MakeFolders(srcSmall + "/media/f" + std::to_string(i));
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

bool Ready(benchmark::State& state) {
  Hosts& h = TheHosts();
  if (!h.ok) state.SkipWithError(h.error.c_str());
  return h.ok;
}

// The CPU time the receiving and the sending side spent in the timed runs,
// reported per file as the counters rx_cpu_us/file and tx_cpu_us/file.
struct CpuPerFile {
  double rxMs = 0, txMs = 0;
  void Add(double rx, double tx) {
    rxMs += rx;
    txMs += tx;
  }
  void Report(benchmark::State& state, int files) const {
    if (state.iterations() == 0) return;
    const double perFile = 1e3 / static_cast<double>(state.iterations() * files);
    state.counters["rx_cpu_us/file"] = rxMs * perFile;
    state.counters["tx_cpu_us/file"] = txMs * perFile;
  }
};

// True the first time the named case of the small tree runs in this process.
// Its first run is then made once untimed before the timed one, so that the
// one-time costs of a fresh process on either side (first sessions, code and
// data paged in, the Mainhost's answer kept) fall into no case's figures,
// whichever case runs first and whether the cases share an invocation or not.
bool WarmUpDue(bool small, const std::string& name) {
  static std::set<std::string> warmed;
  return small && warmed.insert(name).second;
}

// One pooled copy of the tree into a fresh run folder of the remote cache
// (destination), the caller's to remove; the CPU time of both sides is added
// to cpu when given.
bool CopyOnce(bool small, CpuPerFile* cpu, long long& error, std::string& destination) {
  Hosts& h = TheHosts();
  const std::string source = small ? h.srcSmall : h.srcBig;
  FullVersion version;
  version.Set(VF_RELEASE, 16);
  const double rxAtStart = kwbench::ProcessTreeCpuMs(h.targetService);
  const double txAtStart = kwbench::SelfCpuMs();
  const unsigned long job = 1000 + ++h.runs;
  destination = h.rcCache + "/run" + std::to_string(job);
  std::list<fileNode> list = small ? SmallList() : BigList();
  CKwPatchesUpdateDBClient worker(nullptr, h.source.mangledName.c_str(), 4,
                                  h.target.mangledName.c_str(), 4, nullptr, 0, nullptr, job, false);
  nPatchDownload::CTransferMgrWrapper wrapper(static_cast<long long>(job));
  error = 0;
  bool ok = worker.CopylooseFilesUsingTP(source.c_str(), destination.c_str(), list, nullptr,
                                         nullptr, true, 8, 8, &error, nullptr,
                                         wrapper.GetRCTransferManager(), &version, false);
  if (cpu != nullptr)
    cpu->Add(kwbench::ProcessTreeCpuMs(h.targetService) - rxAtStart,
             kwbench::SelfCpuMs() - txAtStart);
  return ok;
}

void Sync(benchmark::State& state, bool small) {
  if (!Ready(state)) return;
  const int count = small ? kSmallCount : kBigCount;
  const uint64_t bytes = small ? kSmallCount * kSmallSize : kBigCount * BigSize();
  kwregistry::SeedNumber("UpdateFlags", "nThreadPoolSizeRCSync",
                         static_cast<unsigned long long>(state.range(0)));
  CpuPerFile cpu;
  long long error = 0;
  std::string destination;
  if (WarmUpDue(small, "pool:" + std::to_string(state.range(0)))) {
    const bool warm = CopyOnce(small, nullptr, error, destination);
    kwbench::CleanUpRun(destination);
    if (!warm)
      return state.SkipWithError(("the warm-up copy failed with " + std::to_string(error)).c_str());
  }
  for (auto _ : state) {
    bool ok = CopyOnce(small, &cpu, error, destination);
    state.PauseTiming();
    kwbench::CleanUpRun(destination);
    if (!ok) {
      state.SkipWithError(("copy failed with " + std::to_string(error)).c_str());
      break;
    }
    state.ResumeTiming();
  }
  kwbench::ReportFileRates(state, count, bytes);
  cpu.Report(state, count);
}

void Rsync(benchmark::State& state, bool small) {
  if (!Ready(state)) return;
  Hosts& h = TheHosts();
  const int count = small ? kSmallCount : kBigCount;
  const uint64_t bytes = small ? kSmallCount * kSmallSize : kBigCount * BigSize();
  if (h.RsyncRuns(state, {"-a", "--whole-file"}, (small ? h.srcSmall : h.srcBig) + "/"))
    kwbench::ReportFileRates(state, count, bytes);
}

// Whether something listens on 127.0.0.4:port (read from /proc: a probe
// connection would be taken as the transfer).
bool Listening(uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string all((std::istreambuf_iterator<char>(tcp)), std::istreambuf_iterator<char>());
  char needle[32];
  std::snprintf(needle, sizeof needle, "0400007F:%04X", port);
  return all.find(needle) != std::string::npos;
}

// One run of "tar -c | socat" into "socat | tar -x" writing into a fresh
// folder (dest, the caller's to remove); both ends are started inside the
// timed part, as rsync is. When state is given (a timed run) the folder and
// port are made outside the timed part. False (with the output of the tools
// printed) when either side failed.
bool TarSocatOnce(bool small, benchmark::State* state, CpuPerFile* cpu, std::string& dest) {
  Hosts& h = TheHosts();
  const std::string source = small ? h.srcSmall : h.srcBig;
  const std::string what = small ? "media" : ".";
  std::vector<std::string> env = kwbench::EnvironmentWithout("KW_HOST_ROOT=");
  if (state != nullptr) state->PauseTiming();
  dest = h.tarDst + "/run" + std::to_string(++h.runs);
  kwtest::MakeFolders(dest);
  const uint16_t port = kwbench::FreePort(kwbench::Addr("127.0.0.4"));
  const std::string p = std::to_string(port);
  if (state != nullptr) state->ResumeTiming();
  pid_t receiver =
      kwbench::Spawn({"/bin/sh", "-c",
                      "exec /usr/bin/socat -u -b 1048576 TCP-LISTEN:" + p +
                          ",bind=127.0.0.4,reuseaddr STDOUT | tar -xf - -C '" + dest + "'"},
                     env, h.dir + "/tar.out");
  for (int i = 0; i < 2500 && receiver > 0 && !Listening(port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  pid_t sender =
      kwbench::Spawn({"/bin/sh", "-c",
                      "tar -cf - -C '" + source + "' " + what +
                          " | exec /usr/bin/socat -u -b 1048576 STDIN TCP:127.0.0.4:" + p},
                     env, h.dir + "/tar.out");
  double senderMs = 0, receiverMs = 0;
  int sent = kwbench::WaitWithCpu(sender, senderMs);
  int received = kwbench::WaitWithCpu(receiver, receiverMs);
  if (cpu != nullptr) cpu->Add(receiverMs, senderMs);
  if (sent == 0 && received == 0) return true;
  std::fprintf(stderr, "%s\n", kwbench::ReadText(h.dir + "/tar.out").c_str());
  return false;
}

void TarSocat(benchmark::State& state, bool small) {
  if (!Ready(state)) return;
  if (::access("/usr/bin/socat", X_OK) != 0)
    return state.SkipWithError("socat is not installed (scripts/setup.sh installs it)");
  const int count = small ? kSmallCount : kBigCount;
  const uint64_t bytes = small ? kSmallCount * kSmallSize : kBigCount * BigSize();
  CpuPerFile cpu;
  std::string dest;
  if (WarmUpDue(small, "tar | socat")) {
    const bool warm = TarSocatOnce(small, nullptr, nullptr, dest);
    kwbench::CleanUpRun(dest);
    if (!warm) return state.SkipWithError("the warm-up run of tar | socat failed");
  }
  for (auto _ : state) {
    bool ok = TarSocatOnce(small, &state, &cpu, dest);
    state.PauseTiming();
    kwbench::CleanUpRun(dest);
    if (!ok) {
      state.SkipWithError("tar | socat failed");
      break;
    }
    state.ResumeTiming();
  }
  kwbench::ReportFileRates(state, count, bytes);
  cpu.Report(state, count);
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
      kwtest::MakeFolders(dest + "/media/f" + std::to_string(i));
    kwtest::MakeFolders(dest);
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
    kwbench::CleanUpRun(dest);
    bool all = true;
    for (char o : ok) all = all && o;
    if (!all) {
      state.SkipWithError("raw pump copy failed");
      break;
    }
    state.ResumeTiming();
  }
  kwbench::ReportFileRates(state, count, bytes);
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
void TarSocatSmall(benchmark::State& state) {
  TarSocat(state, true);
}
void TarSocatBig(benchmark::State& state) {
  TarSocat(state, false);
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

BENCHMARK(SyncSmall)->Apply(PoolSizes)->Iterations(1);
BENCHMARK(RsyncSmall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(TarSocatSmall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(PumpSmall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(SyncBig)->Apply(PoolSizes)->Iterations(1);
BENCHMARK(RsyncBig)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(TarSocatBig)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(PumpBig)
    ->ArgName("conns")
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// The console table, and the figures of every run kept for the summary.
using SummaryReporter = kwbench::RateReporter;

void PrintSummary(const SummaryReporter& r, const std::string& loadBefore) {
  kwbench::PrintSummaryHeading(r, loadBefore);
  const SummaryReporter::Rate* rsyncSmall = r.Find("RsyncSmall");
  const SummaryReporter::Rate* pumpSmall = r.Find("PumpSmall");
  const SummaryReporter::Rate* tarSmall = r.Find("TarSocatSmall");
  const SummaryReporter::Rate* rsyncBig = r.Find("RsyncBig");
  const SummaryReporter::Rate* tarBig = r.Find("TarSocatBig");
  const SummaryReporter::Rate* pump1 = r.Find("PumpBig/conns:1/");
  const SummaryReporter::Rate* pump4 = r.Find("PumpBig/conns:4/");
  auto ratio = [](double a, const SummaryReporter::Rate* b, bool files) {
    double d = b ? (files ? b->files : b->mb) : 0;
    return d > 0 ? a / d : 0.0;
  };
  // Time of the library's run over the reference's (1.00 or less: as fast or faster).
  auto timeRatio = [](const SummaryReporter::Rate* lib, const SummaryReporter::Rate* ref) {
    return lib && ref && ref->realMs > 0 ? lib->realMs / ref->realMs : 0.0;
  };
  auto rx = [](const SummaryReporter::Rate* rate) {
    return rate ? rate->Counter("rx_cpu_us/file") : 0.0;
  };
  auto tx = [](const SummaryReporter::Rate* rate) {
    return rate ? rate->Counter("tx_cpu_us/file") : 0.0;
  };
  std::printf(
      "  %d files of %llu KiB: rsync %.0f files/s, tar | socat %.0f files/s (%.0f ms; CPU a "
      "file: receiver %.0f us, sender %.0f us), raw pump %.0f files/s\n",
      kSmallCount, static_cast<unsigned long long>(kSmallSize >> 10),
      rsyncSmall ? rsyncSmall->files : 0, tarSmall ? tarSmall->files : 0,
      tarSmall ? tarSmall->realMs : 0, rx(tarSmall), tx(tarSmall),
      pumpSmall ? pumpSmall->files : 0);
  for (int pool : {1, 4, 10, 32}) {
    const SummaryReporter::Rate* s = r.Find("SyncSmall/pool:" + std::to_string(pool) + "/");
    if (s == nullptr) continue;
    std::printf(
        "    pool %2d: %8.0f files/s %8.1f MB/s (%.0f ms)  x%.2f of rsync  x%.2f of the pump  "
        "time %.2fx of tar | socat  CPU a file: receiver %.0f us, sender %.0f us\n",
        pool, s->files, s->mb, s->realMs, ratio(s->files, rsyncSmall, true),
        ratio(s->files, pumpSmall, true), timeRatio(s, tarSmall), rx(s), tx(s));
  }
  std::printf(
      "  %d files of %llu MiB: rsync %.0f MB/s, tar | socat %.0f MB/s, raw pump %.0f MB/s (1 "
      "connection), %.0f MB/s (4)\n",
      kBigCount, static_cast<unsigned long long>(BigSize() >> 20), rsyncBig ? rsyncBig->mb : 0,
      tarBig ? tarBig->mb : 0, pump1 ? pump1->mb : 0, pump4 ? pump4->mb : 0);
  for (int pool : {1, 4, 10, 32}) {
    const SummaryReporter::Rate* s = r.Find("SyncBig/pool:" + std::to_string(pool) + "/");
    if (s == nullptr) continue;
    std::printf(
        "    pool %2d: %8.0f MB/s  x%.2f of rsync  x%.2f of the pump (1)  x%.2f (4)  time %.2fx "
        "of tar | socat\n",
        pool, s->mb, ratio(s->mb, rsyncBig, false), ratio(s->mb, pump1, false),
        ratio(s->mb, pump4, false), timeRatio(s, tarBig));
  }
}

}  // namespace

int main(int argc, char** argv) {
  return kwbench::RunWithSummary(argc, argv, PrintSummary);
}
