// Session transport on loopback, next to a plain TCP copy of the same bytes.
//
// This process acts as the client host (127.0.0.3); a host service (kwhostd)
// on 127.0.0.2 serves the fake Mainhost library of the test build in its quiet
// mode (no recording; every XML request is answered with a GenericResponse).
// The raw references run against a small pump of this process on 127.0.0.4
// (and socat for the 1 GiB file when it is installed).
//
//   XmlRoundTrip/threads:N     ClientVerifyReq -> GenericResponse, one session per thread
//   RawRoundTrip/threads:N     the same byte counts, ping-pong on plain TCP
//   PutFile1GiB / Raw1GiB / Socat1GiB      one file of 1 GiB
//   PutFiles10k / RawFiles10k              10,000 files of 4 KiB over one connection
//
// Needs the build tree's kwhostd and tests/fakemh/libkwfakemh.so (configure with
// tests on, the default). KW_BENCH_BUILD_DIR overrides where they are looked
// for (default: the folder above this program's). Temporary data (about 1.1 GB)
// goes under TMPDIR.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchUtil.h"
#include "RawPump.h"
#include "platform/CKwNetwork.h"
#include "platform/CTqFile.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwHost.h"
#include "platform/KwHostTable.h"
#include "platform/KwMessages.h"
#include "platform/KwNetConfig.h"
#include "platform/KwSafePath.h"
#include "platform/XMLEncoder.h"
#include "platform/kwsRecords.h"
#include "tests/support/SetUpFiles.h"

extern char** environ;

namespace {

constexpr uint64_t kBigSize = 1ull << 30;
constexpr int kSmallCount = 10000;
constexpr size_t kSmallSize = 4096;

using kwbench::Addr;
using kwbench::FreePort;
using kwbench::PumpEnd;
using kwbench::PumpReceive;
using kwbench::PumpSend;
using kwbench::RawServer;
using kwbench::ReadWhole;
using kwbench::WriteWhole;

void RemoveTree(const std::string& path) {
  kwbench::RemoveBenchTree(path);
}

// Between runs (not timed): drops what a run received and writes the rest
// back, so that the next run starts from the same state.
void CleanUp(const std::string& path) {
  RemoveTree(path);
  ::unlink(path.c_str());
  ::sync();
}

// Removes what a timed copy wrote into path, with the clock of the run stopped.
void CleanUpUntimed(benchmark::State& state, const std::string& path) {
  state.PauseTiming();
  CleanUp(path);
  state.ResumeTiming();
}

// The hosts of the run.
struct Hosts {
  std::string dir, mhRoot, clRoot, srcBig, srcSmall, mangledMh;
  kwnet::HostEntry mh, cl;
  pid_t pid = -1;
  bool ok = false;
  std::string error;

  Hosts() {
    dir = kwbench::MakeTempFolder("kwbench");
    if (dir.empty()) {
      error = "mkdtemp failed";
      return;
    }
    mhRoot = dir + "/mh";
    clRoot = dir + "/client";
    kwtest::MakeFolders(mhRoot + "/fakemh");
    kwtest::MakeFolders(clRoot);
    mh = kwbench::LoopbackHost("mh", "127.0.0.2", 1, true);
    cl = kwbench::LoopbackHost("client", "127.0.0.3", 4, false);
    std::string table = kwnet::HostTable::Format({mh, cl});
    for (const auto& r : {std::make_pair(mhRoot, mh), std::make_pair(clRoot, cl)})
      kwbench::SeedHostRoot(r.first, r.second, table);
    ::setenv("KW_HOST_ROOT", mhRoot.c_str(), 1);
    std::string build = kwbench::BuildDir();
    kwregistry::SeedString(kwnet::kLibrariesSection, "sLNPATCHUPDATESERVER",
                           build + "/tests/fakemh/libkwfakemh.so");
    kwregistry::SeedString(kwnet::kLibrariesSection, "sLPREMOTEUPDATEMSGHANDLER", "FakeMHEntry");
    kwtest::WriteFileWhole(mhRoot + "/fakemh/quiet", "quiet\n");
    ::setenv("KW_HOST_ROOT", clRoot.c_str(), 1);
    mangledMh = mh.mangledName;

    // The service.
    std::string program = build + "/kwhostd";
    std::vector<std::string> envText = kwbench::EnvironmentWithout("KW_HOST_ROOT=");
    envText.push_back("KW_HOST_ROOT=" + mhRoot);
    std::string out = dir + "/kwhostd.out";
    pid = kwbench::Spawn({program}, envText, out);
    if (pid < 0) {
      error = "cannot start " + program;
      return;
    }
    if (!kwbench::WaitForFile(mhRoot + "/run/kwhostd.ready", 2000)) {
      error = "the host service did not start; see " + out;
      return;
    }
    // Sources.
    srcBig = dir + "/src-big";
    srcSmall = dir + "/src-small";
    kwtest::MakeFolders(srcBig);
    kwtest::MakeFolders(srcSmall);
    // Data that does not compress: xorshift streams.
    bool written = kwbench::WriteXorshiftFile(srcBig + "/big.bin", kBigSize, 1);
    for (int i = 0; written && i < kSmallCount; ++i)
      written =
          kwbench::WriteXorshiftFile(srcSmall + "/f" + std::to_string(i), kSmallSize, 100 + i);
    if (!written) {
      error = "cannot write the source files under " + dir;
      return;
    }
    // Write everything back now, so that no run pays for the set-up's writes.
    ::sync();
    ok = true;
  }
  ~Hosts() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      kwbench::Wait(pid);
    }
    if (!dir.empty()) RemoveTree(dir);
  }
};

Hosts& TheHosts() {
  static Hosts hosts;
  return hosts;
}

// Puts the file source into the folder dest under name on the session; false,
// with the run marked as failed, when the put fails.
bool PutOne(CKwNetwork& s, benchmark::State& state, const std::string& source, const char* name,
            const std::string& dest, int timeoutSec) {
  kwsFilexferRequest80 req{};
  std::snprintf(req.fileName, sizeof req.fileName, "%s", name);
  std::strcpy(req.destDir, dest.c_str());
  bool t = false;
  CTqError err = s.PutFileRequest(source.c_str(), &req, timeoutSec, t);
  if (!err.IsError()) return true;
  state.SkipWithError(err.AsString().c_str());
  return false;
}

bool AttachMH(CKwNetwork& s, benchmark::State& state) {
  Hosts& h = TheHosts();
  if (!h.ok) {
    state.SkipWithError(h.error.c_str());
    return false;
  }
  kwsExecuteRemoteDllType keys{};
  std::strcpy(keys.libraryKey, "sLNPATCHUPDATESERVER");
  std::strcpy(keys.entryKey, "sLPREMOTEUPDATEMSGHANDLER");
  bool t = false;
  CTqError err = s.Attach_RemoteDLL(h.mangledMh.c_str(), &keys, nullptr, 60, t);
  if (err.IsError()) {
    state.SkipWithError(err.AsString().c_str());
    return false;
  }
  return true;
}

// Frame sizes of one XML round trip.
size_t g_requestBytes = 0, g_replyBytes = 0;

UpdatePatches::ClientVerifyReq MakeRequest() {
  UpdatePatches::ClientVerifyReq req;
  req.setstring(0xb304f6, "client-benchmark-0001");
  return req;
}

void MeasureXmlSizes() {
  if (g_requestBytes) return;
  std::string a, b;
  kwxml::Encode(MakeRequest(), a);
  UpdatePatches::GenericResponse g;
  g.setint64(0x9cb015, 0);
  kwxml::Encode(g, b);
  g_requestBytes = 20 + a.size();
  g_replyBytes = 20 + b.size();
}

// ---------------------------------------------------------------------------

void BM_XmlRoundTrip(benchmark::State& state) {
  CKwNetwork s;
  if (!AttachMH(s, state)) return;
  UpdatePatches::ClientVerifyReq req = MakeRequest();
  for (auto _ : state) {
    if (s.SendXMLMessage(&req, 0, -1).IsError()) {
      state.SkipWithError("send failed");
      break;
    }
    std::unique_ptr<CNMessageBase> reply;
    if (s.ReceiveXMLMessage(reply, 60).IsError() || !reply) {
      state.SkipWithError("receive failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  s.Disconnect(-1);
}
BENCHMARK(BM_XmlRoundTrip)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

std::unique_ptr<RawServer> g_echo;
std::once_flag g_echoOnce;

void BM_RawRoundTrip(benchmark::State& state) {
  MeasureXmlSizes();
  std::call_once(g_echoOnce, [] {
    g_echo.reset(new RawServer([](int fd) {
      std::vector<char> in(g_requestBytes), out(g_replyBytes, 'r');
      while (ReadWhole(fd, in.data(), in.size()) && WriteWhole(fd, out.data(), out.size())) {
      }
    }));
  });
  int fd = g_echo->Connect();
  std::vector<char> out(g_requestBytes, 'q'), in(g_replyBytes);
  for (auto _ : state) {
    if (!WriteWhole(fd, out.data(), out.size()) || !ReadWhole(fd, in.data(), in.size())) {
      state.SkipWithError("raw round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
}
BENCHMARK(BM_RawRoundTrip)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

// ---------------------------------------------------------------------------

void BM_PutFile1GiB(benchmark::State& state) {
  CKwNetwork s;
  if (!AttachMH(s, state)) return;
  Hosts& h = TheHosts();
  std::string dest = h.mhRoot + "/recv-big";
  for (auto _ : state) {
    if (!PutOne(s, state, h.srcBig, "big.bin", dest, 1200)) break;
    CleanUpUntimed(state, dest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigSize));
  s.Disconnect(-1);
}
BENCHMARK(BM_PutFile1GiB)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Raw1GiB(benchmark::State& state) {
  Hosts& h = TheHosts();
  if (!h.ok) return state.SkipWithError(h.error.c_str());
  std::string dest = h.mhRoot + "/raw-big";
  RawServer server([&](int fd) { PumpReceive(fd, dest); });
  for (auto _ : state) {
    int fd = server.Connect();
    if (!PumpSend(fd, h.srcBig, "big.bin") || !PumpEnd(fd)) state.SkipWithError("raw copy failed");
    ::close(fd);
    CleanUpUntimed(state, dest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigSize));
}
BENCHMARK(BM_Raw1GiB)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Socat1GiB(benchmark::State& state) {
  Hosts& h = TheHosts();
  if (!h.ok) return state.SkipWithError(h.error.c_str());
  if (::access("/usr/bin/socat", X_OK) != 0) return state.SkipWithError("socat is not installed");
  std::string dest = h.mhRoot + "/socat-big.bin";
  uint16_t port = FreePort(Addr("127.0.0.4"));
  for (auto _ : state) {
    std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.4,reuseaddr";
    std::string create = "CREATE:" + dest;
    std::string open = "OPEN:" + h.srcBig + "/big.bin";
    std::string connect = "TCP:127.0.0.4:" + std::to_string(port);
    auto spawn = [](std::vector<std::string> args) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      pid_t pid = -1;
      posix_spawn(&pid, "/usr/bin/socat", nullptr, nullptr, argv.data(), environ);
      return pid;
    };
    pid_t receiver = spawn({"socat", "-u", "-b", "1048576", listen, create});
    // Wait until it listens.
    for (int i = 0; i < 500; ++i) {
      // A probe connection would be taken as the transfer: look at /proc instead.
      std::ifstream tcp("/proc/net/tcp");
      std::string all((std::istreambuf_iterator<char>(tcp)), std::istreambuf_iterator<char>());
      char needle[32];
      std::snprintf(needle, sizeof needle, "0400007F:%04X", port);
      if (all.find(needle) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    pid_t sender = spawn({"socat", "-u", "-b", "1048576", open, connect});
    int st = 0;
    ::waitpid(sender, &st, 0);
    ::waitpid(receiver, &st, 0);
    CleanUpUntimed(state, dest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigSize));
}
BENCHMARK(BM_Socat1GiB)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PutFiles10k(benchmark::State& state) {
  CKwNetwork s;
  if (!AttachMH(s, state)) return;
  Hosts& h = TheHosts();
  std::string dest = h.mhRoot + "/recv-small";
  for (auto _ : state) {
    for (int i = 0; i < kSmallCount; ++i)
      if (!PutOne(s, state, h.srcSmall, ("f" + std::to_string(i)).c_str(), dest, 600)) break;
    CleanUpUntimed(state, dest);
  }
  state.SetItemsProcessed(state.iterations() * kSmallCount);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSmallCount * kSmallSize));
  s.Disconnect(-1);
}
BENCHMARK(BM_PutFiles10k)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawFiles10k(benchmark::State& state) {
  Hosts& h = TheHosts();
  if (!h.ok) return state.SkipWithError(h.error.c_str());
  std::string dest = h.mhRoot + "/raw-small";
  RawServer server([&](int fd) { PumpReceive(fd, dest); });
  for (auto _ : state) {
    int fd = server.Connect();
    bool ok = true;
    for (int i = 0; ok && i < kSmallCount; ++i)
      ok = PumpSend(fd, h.srcSmall, "f" + std::to_string(i));
    if (!ok || !PumpEnd(fd)) state.SkipWithError("raw copy failed");
    ::close(fd);
    CleanUpUntimed(state, dest);
  }
  state.SetItemsProcessed(state.iterations() * kSmallCount);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSmallCount * kSmallSize));
}
BENCHMARK(BM_RawFiles10k)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TheHosts();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_echo.reset();
  return 0;
}
