// The push of a client's media from a software-cache host to a client host,
// next to "rsync -a" of the same tree over loopback in the same run.
//
// Hosts, one process each:
//   mh     127.0.0.2  the Mainhost: a host service serving the fake Mainhost
//                     of the test build; it vouches for the cache host's
//                     pushes into the client and records the job events.
//   cache  127.0.0.5  the software-cache host: this process; it runs the whole
//                     push of the update library (CopyPackagesToRemoteClient:
//                     media list, space check, answer files, media copy file by
//                     file over one session, launch request, final event).
//   client 127.0.0.3  the client: a host service serving the update library of
//                     this build under the client keys; it receives the files
//                     and, asked to launch, runs a silent_install that exits 0.
// Reference on 127.0.0.4: an rsync daemon of this user.
//
//   PushFiles     2,000 files of 4 KiB in 20 folders, listed file by file in
//                 the client's media list (the form the install maps produce)
//   PushFolder    the same files, the list naming their top folder
//   Rsync         rsync -a of the same tree to the rsync daemon
// Counters: files/s and MB/s; a summary with the ratios to rsync follows the
// table, with the machine's load before and after. Every run writes into a
// fresh folder on the client, removed afterwards (not timed).
//
// Needs the build tree's kwhostd, libKwPatchesUpdate.so and
// tests/fakemh/libkwfakemh.so (configure with tests on, the default) and
// /usr/bin/rsync. KW_BENCH_BUILD_DIR overrides where the build is looked for
// (default: the folder above this program's).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "BenchUtil.h"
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

constexpr int kFileCount = 2000;
constexpr int kFolders = 20;
constexpr uint64_t kFileSize = 4096;
constexpr int kLinux = 16;

// A media file, relative to the media folder.
std::string MediaName(int i) {
  return "linux-x8664/pkg" + std::to_string(i % kFolders) + "/f" + std::to_string(i) + ".bin";
}

using kwbench::Addr;
using kwbench::FreePort;
using kwbench::Spawn;
using kwbench::Wait;

struct Hosts {
  std::string dir, mhRoot, cacheRoot, clientRoot, media, listFile, rsyncDst;
  kwnet::HostEntry mh, cache, client;
  pid_t mainhost = -1, clientService = -1, rsyncd = -1;
  uint16_t rsyncPort = 0;
  bool ok = false;
  std::string error;
  int runs = 0;

  Hosts() {
    dir = kwbench::MakeTempFolder("kwpush");
    if (dir.empty()) {
      error = "mkdtemp failed";
      return;
    }
    mhRoot = dir + "/mh";
    cacheRoot = dir + "/cache";
    clientRoot = dir + "/client";
    rsyncDst = dir + "/rsync-dst";
    media = cacheRoot + "/SoftwareCache/KWMedia/15/Unix";
    listFile = cacheRoot + "/install/Deployment/Install/client.bench-Out.txt";
    for (const std::string& d :
         {mhRoot + "/fakemh/replies", cacheRoot + "/install/Deployment/Install",
          clientRoot + "/install", clientRoot + "/SoftwareCache/KWPackages", rsyncDst})
      kwhost::EnsureDir(d);
    mh = kwbench::LoopbackHost("mh", "127.0.0.2", 1, true);
    cache = kwbench::LoopbackHost("cache", "127.0.0.5", 4, false);
    client = kwbench::LoopbackHost("client", "127.0.0.3", 4, false);
    std::string table = kwnet::HostTable::Format({mh, cache, client});
    for (const auto& r : {std::make_pair(mhRoot, mh), std::make_pair(cacheRoot, cache),
                          std::make_pair(clientRoot, client)}) {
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
    // The Mainhost vouches for the cache host's pushes into the client.
    UpdatePatches::ClientVerifyResp verify;
    verify.setErrorCode(0);
    verify.setCachePath(clientRoot);
    std::string reply;
    char tag[16];
    std::snprintf(tag, sizeof tag, "0x%08x", UpdatePatches::ClientVerifyReq::kTag);
    if (kwxml::Encode(verify, reply).IsError() ||
        !kwsafe::WriteFileAtomic(mhRoot + "/fakemh/replies/" + tag + ".xml", reply)) {
      error = "cannot write the Mainhost's answer";
      return;
    }
    ::setenv("KW_HOST_ROOT", clientRoot.c_str(), 1);
    kwregistry::SeedString(kwnet::kLibrariesSection, "sLNPATCHUPDATECLIENT",
                           build + "/libKwPatchesUpdate.so");
    kwregistry::SeedString(kwnet::kLibrariesSection, "sLPUPDATEPATCHES", "LocalSPDataReqHandler");
    ::setenv("KW_HOST_ROOT", cacheRoot.c_str(), 1);

    std::vector<std::string> env = kwbench::EnvironmentWithout("KW_HOST_ROOT=");
    for (auto& h :
         {std::make_pair(&mainhost, mhRoot), std::make_pair(&clientService, clientRoot)}) {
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

    bool written = true;
    for (int i = 0; written && i < kFolders; ++i)
      written = kwhost::EnsureDir(media + "/linux-x8664/pkg" + std::to_string(i));
    for (int i = 0; written && i < kFileCount; ++i)
      written = kwbench::WriteXorshiftFile(media + "/" + MediaName(i), kFileSize, 100 + i);
    if (!written) {
      error = "cannot write the media under " + dir;
      return;
    }
    ::sync();
    ok = true;
  }

  ~Hosts() {
    for (pid_t pid : {clientService, mainhost, rsyncd})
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

// Between runs (not timed): drops what a run received and writes the rest
// back, so that the next run starts from the same state.
void CleanUp(const std::string& path) {
  CTqDirectory::Remove(path.c_str(), true, false);
  ::sync();
}

void ReportFiles(benchmark::State& state) {
  state.counters["files/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kFileCount), benchmark::Counter::kIsRate);
  kwbench::ReportThroughput(state, kFileCount * kFileSize);
}

bool Ready(benchmark::State& state) {
  Hosts& h = TheHosts();
  if (!h.ok) state.SkipWithError(h.error.c_str());
  return h.ok;
}

// The push request of one run: install packages on a release-15 UNIX client
// whose software cache folder is folder.
UpdatePatches::PerformOperationOnRemoteClient PushRequest(Hosts& h, long long job,
                                                          const std::string& folder) {
  UpdatePatches::PerformOperationOnRemoteClient r;
  r.setKind(0);
  r.setJobId(job);
  r.setOperationType(3);
  KWInstallManager::ClientSetup setup;
  KWInstallManager::ClientsComposition composition;
  App::ClientInfo info;
  App::Client client;
  client.setInstallDirectory(h.clientRoot + "/install");
  info.setClient(client);
  composition.setClientInfo(info);
  KWInstallManager::Components components;
  KWInstallManager::PackageInformation package;
  package.setPackageId(1002);
  components.addPackages(package);
  composition.setComponents(components);
  setup.addClientsComposition(composition);
  r.setClientSetup(setup);
  UpdatePatches::RemClientInfo source;
  source.setMangledName(h.cache.mangledName);
  source.setCachePath(h.media);
  source.setReleaseId(15);
  source.setClientId(1);
  r.setSourceClientInfo(source);
  UpdatePatches::RemClientInfo target;
  target.setMangledName(h.client.mangledName);
  target.setCachePath(folder);
  target.setOsId(kLinux);
  target.setReleaseId(15);
  target.setClientId(2);
  r.setRemClientInfo(target);
  return r;
}

void Push(benchmark::State& state, bool fileByFile) {
  if (!Ready(state)) return;
  Hosts& h = TheHosts();
  std::string list;
  if (fileByFile)
    for (int i = 0; i < kFileCount; ++i) list += MediaName(i) + "\n";
  else
    list = "linux-x8664\n";
  if (!kwsafe::WriteFileAtomic(h.listFile, list)) return state.SkipWithError("cannot write list");
  for (auto _ : state) {
    state.PauseTiming();
    const long long job = 1000 + ++h.runs;
    const std::string folder = h.clientRoot + "/SoftwareCache/KWPackages/run" + std::to_string(job);
    // The client's installer, which the launch runs.
    kwhost::EnsureDir(folder);
    kwsafe::WriteFileAtomic(folder + "/silent_install", "#!/bin/sh\nexit 0\n");
    ::chmod((folder + "/silent_install").c_str(), 0755);
    UpdatePatches::PerformOperationOnRemoteClient request = PushRequest(h, job, folder);
    state.ResumeTiming();
    bool ok = false;
    {
      CKwPatchesUpdateDBClient worker(nullptr, h.cache.mangledName.c_str(), 4,
                                      h.client.mangledName.c_str(), 4, nullptr, 0, nullptr,
                                      static_cast<unsigned long>(job), true);
      ok = worker.CopyPackagesToRemoteClient(&request);
      if (!ok) std::fprintf(stderr, "push failed: %s\n", worker.GetErrorMsg());
    }
    state.PauseTiming();
    bool complete = kwbench::ReadText(folder + "/" + MediaName(kFileCount - 1)).size() == kFileSize;
    CleanUp(folder);
    if (!ok || !complete) {
      state.SkipWithError("the push failed; see the cache host's log");
      break;
    }
    state.ResumeTiming();
  }
  ReportFiles(state);
}

void PushFiles(benchmark::State& state) {
  Push(state, true);
}
void PushFolder(benchmark::State& state) {
  Push(state, false);
}

void Rsync(benchmark::State& state) {
  if (!Ready(state)) return;
  Hosts& h = TheHosts();
  if (h.rsyncd <= 0) return state.SkipWithError("the rsync daemon did not start");
  std::vector<std::string> env = kwbench::EnvironmentWithout("KW_HOST_ROOT=");
  for (auto _ : state) {
    std::string run = "run" + std::to_string(++h.runs);
    pid_t pid = Spawn({"/usr/bin/rsync", "-a", h.media + "/linux-x8664/",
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
  ReportFiles(state);
}

BENCHMARK(PushFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(PushFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Rsync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The console table, and the rates of every run kept for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      auto files = run.counters.find("files/s");
      if (files != run.counters.end()) rates[run.benchmark_name()] = files->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Find(const std::string& prefix) const {
    for (const auto& r : rates)
      if (r.first.compare(0, prefix.size(), prefix) == 0) return r.second;
    return 0;
  }
  std::map<std::string, double> rates;
};

void PrintSummary(const SummaryReporter& r, const std::string& loadBefore) {
  std::printf("\nSummary (load average before: %s, after: %s; %u processors)\n", loadBefore.c_str(),
              kwbench::LoadAverage().c_str(), std::thread::hardware_concurrency());
  double rsync = r.Find("Rsync");
  std::printf("  %d files of %llu KiB: rsync -a %.0f files/s\n", kFileCount,
              static_cast<unsigned long long>(kFileSize >> 10), rsync);
  for (const char* name : {"PushFiles", "PushFolder"}) {
    double push = r.Find(name);
    std::printf("    %-10s %8.0f files/s  x%.2f of rsync\n", name, push,
                rsync > 0 ? push / rsync : 0.0);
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
