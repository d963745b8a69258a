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
// Counters: files/s and MB/s. Each case runs 3 times a repetition, 3
// repetitions unless --benchmark_repetitions says otherwise; the summary after
// the table gives the medians of the repetitions with the ratios to rsync, and
// the machine's load before and after. Every run writes into a fresh folder on
// the client, removed afterwards (not timed).
//
// Needs the build tree's kwhostd, libKwPatchesUpdate.so and
// tests/fakemh/libkwfakemh.so (configure with tests on, the default) and
// /usr/bin/rsync. KW_BENCH_BUILD_DIR overrides where the build is looked for
// (default: the folder above this program's).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "BenchUtil.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "platform/KwHost.h"
#include "platform/KwMessages.h"
#include "platform/KwSafePath.h"
#include "tests/support/SetUpFiles.h"

namespace {

constexpr int kFileCount = 2000;
constexpr int kFolders = 20;
constexpr uint64_t kFileSize = 4096;
constexpr int kLinux = 16;

// A media file, relative to the media folder.
std::string MediaName(int i) {
  return "linux-x8664/pkg" + std::to_string(i % kFolders) + "/f" + std::to_string(i) + ".bin";
}

struct Hosts : kwbench::PushHosts {
  std::string media, listFile;
  bool ok = false;

  // The source host is the software cache, the target the client.
  Hosts() {
    if (!Start("kwpush", "cache", "client", "",
               {"cache/install/Deployment/Install", "client/install",
                "client/SoftwareCache/KWPackages"}))
      return;
    media = sourceRoot + "/SoftwareCache/KWMedia/15/Unix";
    listFile = sourceRoot + "/install/Deployment/Install/client.bench-Out.txt";
    bool written = true;
    for (int i = 0; written && i < kFolders; ++i)
      written = kwtest::MakeFolders(media + "/linux-x8664/pkg" + std::to_string(i));
    for (int i = 0; written && i < kFileCount; ++i)
      written = kwbench::WriteXorshiftFile(media + "/" + MediaName(i), kFileSize, 100 + i);
    if (!written) {
      error = "cannot write the media under " + dir;
      return;
    }
    ::sync();
    ok = true;
  }
};

Hosts& TheHosts() {
  static Hosts hosts;
  return hosts;
}

void ReportFiles(benchmark::State& state) {
  kwbench::ReportFileRates(state, kFileCount, kFileCount * kFileSize);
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
  client.setInstallDirectory(h.targetRoot + "/install");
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
  source.setMangledName(h.source.mangledName);
  source.setCachePath(h.media);
  source.setReleaseId(15);
  source.setClientId(1);
  r.setSourceClientInfo(source);
  UpdatePatches::RemClientInfo target;
  target.setMangledName(h.target.mangledName);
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
  if (!kwtest::WriteFileWhole(h.listFile, list)) return state.SkipWithError("cannot write list");
  for (auto _ : state) {
    state.PauseTiming();
    const long long job = 1000 + ++h.runs;
    const std::string folder = h.targetRoot + "/SoftwareCache/KWPackages/run" + std::to_string(job);
    // The client's installer, which the launch runs.
    kwtest::MakeFolders(folder);
    kwtest::WriteFileWhole(folder + "/silent_install", "#!/bin/sh\nexit 0\n");
    ::chmod((folder + "/silent_install").c_str(), 0755);
    UpdatePatches::PerformOperationOnRemoteClient request = PushRequest(h, job, folder);
    state.ResumeTiming();
    bool ok = false;
    {
      CKwPatchesUpdateDBClient worker(nullptr, h.source.mangledName.c_str(), 4,
                                      h.target.mangledName.c_str(), 4, nullptr, 0, nullptr,
                                      static_cast<unsigned long>(job), true);
      ok = worker.CopyPackagesToRemoteClient(&request);
      if (!ok) std::fprintf(stderr, "push failed: %s\n", worker.GetErrorMsg());
    }
    state.PauseTiming();
    bool complete = kwbench::ReadText(folder + "/" + MediaName(kFileCount - 1)).size() == kFileSize;
    kwbench::CleanUpRun(folder);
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
  if (h.RsyncRuns(state, {"-a"}, h.media + "/linux-x8664/")) ReportFiles(state);
}

BENCHMARK(PushFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(PushFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Rsync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The median files/s of the first run whose name begins with prefix; 0 when none.
double FilesPerSecond(const kwbench::RateReporter& r, const std::string& prefix) {
  const kwbench::RateReporter::Rate* rate = r.Find(prefix);
  return rate != nullptr ? rate->files : 0;
}

void PrintSummary(const kwbench::RateReporter& r, const std::string& loadBefore) {
  kwbench::PrintSummaryHeading(r, loadBefore);
  double rsync = FilesPerSecond(r, "Rsync");
  std::printf("  %d files of %llu KiB: rsync -a %.0f files/s\n", kFileCount,
              static_cast<unsigned long long>(kFileSize >> 10), rsync);
  for (const char* name : {"PushFiles", "PushFolder"}) {
    double push = FilesPerSecond(r, name);
    std::printf("    %-10s %8.0f files/s  x%.2f of rsync\n", name, push,
                rsync > 0 ? push / rsync : 0.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return kwbench::RunWithSummary(argc, argv, PrintSummary);
}
