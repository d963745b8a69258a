// A whole download job: a generated release (Windows x64 and Linux x86-64
// media, loose updates, the update installer) served by nginx on loopback is
// brought into an empty software cache by CKwPatchesUpdateDBClient::
// DownloadFilesFromAkamai, then the same job runs again over the complete
// cache (nothing to fetch). References in the same run: `xargs -P5 curl` fed
// the whole URL list of the download-center tree (five long-lived curl
// processes, each fetching a fifth of the files over one connection), `wget -r`
// following a page that links every file (one connection), and one CRC-32
// pass (5 threads, the library's CRC engine: ISA-L where configure found it)
// over the cache the job filled.
//
// The no-op re-run is timed a second way, as the host service runs it: a
// host "ua" (a kwhostd process of this build serving the update library, next
// to the tests' fake Mainhost "mh") is started, and this process, as the
// Mainhost, sends it the download request over loopback through the library's entry
// and asks for the job's status (opcode 2) every 5 ms until the final status
// is there (a coarser poll would add half its interval to the figure). Two
// figures: from the request until the job has ended, and from the start of
// the host process (its service starting and listening included) until then;
// each next to a CRC pass of the same cache right after it. The figure from
// the host's start includes a process start, which the in-process CRC pass
// does not: beside it runs a CRC pass as a process of its own
// (crc_pass_process: the same engine on 5 threads, linked only with ISA-L),
// timed from its spawn until it has ended, and the host's figure is also
// given against that one.
//
// Size: KW_BENCH_FILES payload files (2,000; up to 100,000 and more) of
// KW_BENCH_MB in all (1,024), the files of each OS spread over nested folders
// as a release's packages hold them (KW_BENCH_PER_FOLDER files a folder, 50;
// 0 puts each OS's files in one folder; 20 folders a group);
// KW_BENCH_REPEAT runs of each (1); KW_BENCH_WGET=0 leaves `wget -r` out (at
// 100,000 files it takes minutes). KW_BENCH_NOOPS=n (0) then runs the no-op
// re-run and the CRC pass of the same cache n more times each, one after the
// other in turn (which comes first alternating from round to round), and
// prints the median of each, their ratio and the load before and after those
// rounds, and the medians of the process's CPU time (every thread, user and
// system) during each: the figures to set beside another build's, run
// alternately with it.
// Besides the times it prints the job's peak memory: the peak resident size
// of this process while the job into the empty cache ran, and how far it
// rose above the size before the job (free heap pages handed back first),
// per file at the download center. KW_BENCH_HEAP=1 also samples the heap in
// use every millisecond while that job runs; the sampling takes the
// allocator's locks (mallinfo2) and slows the job by a third, so the times of
// such a run are not the job's and it is off unless asked for. Build with
// -DKW_BUILD_BENCH=ON (tests on), then ./bench/download_job_bench (or `bash
// bench/run.sh download_job_bench`); its folders go under TMPDIR and are
// removed at the end.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchUtil.h"
#include "CrcPass.h"
#include "installcommon/CPatchInstallCommon.h"
#include "platform/KwCrc32.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "platform/KWPlatformInfo.h"
#include "platform/CKwNetwork.h"
#include "platform/KwHost.h"
#include "platform/KwMessages.h"
#include "support/CacheFixture.h"
#include "support/DownloadCenter.h"
#include "support/KwHostKit.h"
#include "support/ReleaseFixture.h"
#include "support/TempHostRoot.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long EnvNumber(const char* name, long fallback) {
  return static_cast<long>(kwbench::EnvNumber(name, static_cast<uint64_t>(fallback)));
}

// CRC-32 of every file on 5 threads; the bytes read.
uint64_t CrcPass(const std::string& folder) {
  return kwbench::CrcOfFiles(folder, kwtest::FilesBelow(folder));
}

// The median of the figures of the runs: the middle one, or the mean of the
// middle two for an even count.
template <typename T>
double MedianOf(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1
             ? static_cast<double>(values[n / 2])
             : (static_cast<double>(values[n / 2 - 1]) + static_cast<double>(values[n / 2])) / 2.0;
}

// A "Vm...:" figure of /proc/self/status in kB; 0 when it cannot be read.
long StatusKB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(status, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
      return std::strtol(line.c_str() + n + 1, nullptr, 10);
  return 0;
}

// Starts a new peak of the resident size (VmHWM) at the size now; false when
// the kernel does not allow it.
bool ResetPeakMemory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.close();
  return !clear.fail();
}

// The bytes of heap in use (main and thread arenas, and mmapped blocks).
long HeapInUseKB() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

// Samples the heap in use every millisecond from its creation until Stop,
// keeping the highest figure.
class HeapSampler {
 public:
  HeapSampler() : beforeKB(HeapInUseKB()), peakKB(beforeKB) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        peakKB = std::max(peakKB, HeapInUseKB());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~HeapSampler() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    peakKB = std::max(peakKB, HeapInUseKB());
  }
  long beforeKB;
  long peakKB;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Each timed step starts with no written-back debt of the one before (the
// bytes the last step left dirty would otherwise slow whichever step comes
// next, a gigabyte at a time).
void Settle() {
  sync();
}

struct Figures {
  double jobSec = 0, noopSec = 0, curlSec = 0, crcSec = 0, wgetSec = 0;
  long rssBeforeKB = 0, peakKB = 0;       // of the job into the empty cache; peak 0: not known
  long heapBeforeKB = 0, heapPeakKB = 0;  // heap in use before the job and at its sampled peak
  int jobStatus = -1, noopStatus = -1, curlStatus = -1, wgetStatus = -1;
  // The no-op re-run on the host: from the request, from the host's start;
  // the CRC pass right after it.
  double hostRequestSec = 0, hostStartSec = 0, hostCrcSec = 0;
  // A CRC pass as a process of its own, from its spawn until it has ended.
  double processCrcSec = 0;
  int processCrcStatus = -1;
  long long hostStatus = -1;
};

// The keys under which a host serves the update library to its peers.
kwsExecuteRemoteDllType UpdateLibraryKeys() {
  kwsExecuteRemoteDllType keys;
  std::memset(&keys, 0, sizeof(keys));
  std::strncpy(keys.libraryKey, "sLNPATCHUPDATECLIENT", sizeof(keys.libraryKey) - 1);
  std::strncpy(keys.entryKey, "sLPUPDATEPATCHES", sizeof(keys.entryKey) - 1);
  return keys;
}

// A session to the update library of a host; null when none could be made.
std::unique_ptr<CKwNetwork> LibrarySession(const std::string& mangled) {
  std::unique_ptr<CKwNetwork> session(new CKwNetwork());
  kwsExecuteRemoteDllType keys = UpdateLibraryKeys();
  if (session->Attach_RemoteDLL(mangled.c_str(), &keys, nullptr, 30).IsError()) session.reset();
  return session;
}

// The final status of a download job as the host reports it (opcode 2);
// false while the job has none (or the host cannot be asked).
bool FinalJobStatus(const std::string& mangled, long long jobId, long long& status) {
  std::unique_ptr<CKwNetwork> session = LibrarySession(mangled);
  if (!session) return false;
  UpdatePatches::AkamaiDownloadReq query;
  query.setCdnJobId(jobId);
  query.setDownloadOpcode(2);
  if (session->SendXMLMessage(&query, 0, -1).IsError()) return false;
  std::unique_ptr<CNMessageBase> reply = kwtest::ReceiveXml(*session, 60);
  if (!reply || reply->getTagID() != UpdatePatches::AkamaiDownloadResp::kTag) return false;
  UpdatePatches::AkamaiDownloadResp answer(*reply);
  if (!answer.isSetDownloadStatus()) return false;
  status = answer.getDownloadStatus();
  return true;
}

// Sends the download request to the host and waits (up to an hour) until the
// job has ended, asking every 5 ms; the job's final status, -1 when the
// request was not taken or the job did not end.
long long RunJobOnHost(const std::string& mangled,
                       const UpdatePatches::AkamaiDownloadReq& request) {
  std::unique_ptr<CKwNetwork> session = LibrarySession(mangled);
  if (!session) return -1;
  if (session->SendXMLMessage(const_cast<UpdatePatches::AkamaiDownloadReq*>(&request), 0, -1)
          .IsError())
    return -1;
  std::unique_ptr<CNMessageBase> ack = kwtest::ReceiveXml(*session, 60);
  if (!ack || ack->getTagID() != UpdatePatches::GenericResponse::kTag ||
      ack->getint64(UpdatePatches::GenericResponse::kFieldErrorCode) != 0)
    return -1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::hours(1);
  long long status = -1;
  while (!FinalJobStatus(mangled, request.getCdnJobId(), status)) {
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

// The CPU time (user and system) of every thread of this process so far, in
// seconds.
double ProcessCpuSeconds() {
  struct rusage ru {};
  if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One no-op re-run of the job request asks for over its complete cache: its
// seconds (-1 when it failed) and the process's CPU seconds meanwhile. A
// function of its own, so that a profiler can be told to count only the
// rounds (valgrind --toggle-collect='*NoopRound*').
__attribute__((noinline)) double NoopRound(UpdatePatches::AkamaiDownloadReq request, double& cpu) {
  CKwPatchesUpdateDBClient worker;
  const double cpuBefore = ProcessCpuSeconds();
  auto start = std::chrono::steady_clock::now();
  const int status = worker.DownloadFilesFromAkamai(&request);
  const double seconds = Seconds(start);
  cpu = ProcessCpuSeconds() - cpuBefore;
  return status == 0 ? seconds : -1.0;
}

// The no-op re-run as a whole process of its own ("noop-process <request
// file>"): the download request read from its XML text, the job run over the
// cache it names, the exit status 0 when the job succeeded. The host root and
// its registry are the parent's (KW_HOST_ROOT is inherited).
int NoopProcess(const char* requestFile) {
  std::ifstream in(requestFile);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  UpdatePatches::AkamaiDownloadReq request;
  if (text.empty() || request.unserialize(text) != 0) {
    fprintf(stderr, "cannot read the request %s\n", requestFile);
    return 2;
  }
  nPatchDownload::CPatchInstallCommon::Initialize();
  UpdatePatches::RegisterSubsystem();
  CKwPatchesUpdateDBClient worker;
  const int status = worker.DownloadFilesFromAkamai(&request);
  if (status != 0) fprintf(stderr, "the no-op re-run failed: status %d\n", status);
  return status == 0 ? 0 : 1;
}

// The path of this program.
std::string SelfPath() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// The strace summary lines worth comparing (all calls, the status calls, the
// links read) of an `strace -c` output file; every line with all.
void PrintStraceSummary(const std::string& file, bool all) {
  std::ifstream in(file.c_str());
  std::string line;
  while (std::getline(in, line))
    if (all || line.find("total") != std::string::npos || line.find("stat") != std::string::npos ||
        line.find("readlink") != std::string::npos || line.find("openat") != std::string::npos)
      printf("      %s\n", line.c_str());
}

// KW_BENCH_PROCESSES=n rounds of the no-op re-run as a whole process (this
// program's "noop-process"), timed from its spawn until it has ended, in turn
// with the same process of another build's bench when KW_BENCH_OTHER names
// it (which runs first alternating from round to round); KW_BENCH_STRACE=1
// then runs each once more under `strace -f -c` and prints its counts (2: every row), and
// KW_BENCH_PERF=n runs each n more times in turn under `perf stat`, counting
// its system calls (all, and the status calls, links read and opens).
void NoopProcesses(const kwtest::TempFolder& work, const kwtest::GeneratedRelease& release,
                   const std::string& source, int rounds) {
  std::vector<std::string> programs{SelfPath()};
  const char* other = getenv("KW_BENCH_OTHER");
  if (other != nullptr && *other != '\0') programs.push_back(other);
  const std::string cache = work.Sub("caches/cache0");
  auto requestFile = [&](long long jobId) {
    const std::string file = work.Sub("request-" + std::to_string(jobId) + ".xml");
    std::string text;
    release.Request(jobId, source, cache, "bench.kwtest*bench").serialize(text);
    std::ofstream(file.c_str()) << text;
    return file;
  };
  std::vector<std::vector<double>> seconds(programs.size());
  std::vector<int> failures(programs.size(), 0);
  double load[2] = {0, 0};
  getloadavg(&load[0], 1);
  long long jobId = 9900;
  for (int round = 0; round < rounds; ++round)
    for (size_t k = 0; k < programs.size(); ++k) {
      const size_t p = round % 2 == 0 ? k : programs.size() - 1 - k;
      const std::string file = requestFile(jobId++);
      Settle();
      auto start = std::chrono::steady_clock::now();
      const int status = kwtest::RunProgram({programs[p], "noop-process", file}, "/dev/null");
      seconds[p].push_back(Seconds(start));
      if (status != 0) ++failures[p];
    }
  getloadavg(&load[1], 1);
  for (size_t p = 0; p < programs.size(); ++p) {
    std::vector<double>& s = seconds[p];
    std::sort(s.begin(), s.end());
    printf(
        "  no-op, process    %8.3f s (median of %d; %.3f to %.3f), %d failed, load %.2f before "
        "and %.2f after the rounds: %s\n",
        MedianOf(s), rounds, s.front(), s.back(), failures[p], load[0], load[1],
        programs[p].c_str());
  }
  // Counted by the kernel's tracepoints, which slow the process far less
  // than strace does (its caches read again once a second stay as in a run).
  const int perfRounds = static_cast<int>(EnvNumber("KW_BENCH_PERF", 0));
  for (int round = 0; round < perfRounds; ++round)
    for (size_t p = 0; p < programs.size(); ++p) {
      const std::string out = work.Sub("perf-" + std::to_string(p));
      const int status = kwtest::RunProgram(
          {"perf", "stat", "-x", ",", "-o", out, "-e",
           "raw_syscalls:sys_enter,syscalls:sys_enter_newfstatat,syscalls:sys_enter_readlink,"
           "syscalls:sys_enter_openat,syscalls:sys_enter_openat2",
           programs[p], "noop-process", requestFile(jobId++)},
          "/dev/null");
      std::ifstream in(out.c_str());
      std::string line, counts;
      while (std::getline(in, line))
        if (!line.empty() && line[0] != '#') {
          const std::string::size_type comma = line.find(',');
          const std::string::size_type name = line.find("sys_enter");
          if (comma != std::string::npos && name != std::string::npos)
            counts += " " + line.substr(name + 9, line.find(',', name) - name - 9) + "=" +
                      line.substr(0, comma);
        }
      printf("  no-op, process under perf stat (status %d):%s: %s\n", status, counts.c_str(),
             programs[p].c_str());
    }
  const uint64_t strace = EnvNumber("KW_BENCH_STRACE", 0);
  if (strace == 0) return;
  for (size_t p = 0; p < programs.size(); ++p) {
    const std::string out = work.Sub("strace-" + std::to_string(p));
    const int status = kwtest::RunProgram(
        {"strace", "-f", "-c", "-o", out, programs[p], "noop-process", requestFile(jobId++)},
        "/dev/null");
    printf("  no-op, process under strace -f -c (status %d): %s\n", status, programs[p].c_str());
    PrintStraceSummary(out, strace > 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "noop-process") == 0) return NoopProcess(argv[2]);
  const long files = std::max(2L, EnvNumber("KW_BENCH_FILES", 2000));
  const long megabytes = std::max(1L, EnvNumber("KW_BENCH_MB", 1024));
  const int repeat = static_cast<int>(std::max(1L, EnvNumber("KW_BENCH_REPEAT", 1)));
  const bool withWget = EnvNumber("KW_BENCH_WGET", 1) != 0;
  const bool sampleHeap = EnvNumber("KW_BENCH_HEAP", 0) != 0;
  const int noopRounds = static_cast<int>(std::max(0L, EnvNumber("KW_BENCH_NOOPS", 0)));
  const int processRounds = static_cast<int>(std::max(0L, EnvNumber("KW_BENCH_PROCESSES", 0)));

  kwtest::TempFolder work("kwdljob");
  setenv("KW_HOST_ROOT", work.Sub("host").c_str(), 1);
  mkdir(work.Sub("host").c_str(), 0700);
  kwregistry::SeedString("Base", "dHOME", work.Sub("base"));
  kwregistry::SeedString("Base", "dBASEHOME", work.Sub("base"));
  // Every run's cache is a folder inside this host's software cache.
  kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", work.Sub("caches"));
  mkdir(work.Sub("caches").c_str(), 0755);
  nPatchDownload::CPatchInstallCommon::Initialize();
  UpdatePatches::RegisterSubsystem();

  kwtest::GeneratedRelease::Options options;
  options.filesPerOs = static_cast<int>(files / 2);
  options.fileSize = static_cast<size_t>(megabytes) * 1024 * 1024 / static_cast<size_t>(files);
  options.updatesPerOs = 5;
  options.updateFileSize = 64 * 1024;
  options.filesPerFolder = static_cast<int>(EnvNumber("KW_BENCH_PER_FOLDER", 50));
  kwtest::GeneratedRelease release(options);
  const std::string dc = work.Sub("dc");
  if (!release.Write(dc)) {
    fprintf(stderr, "cannot write the download center\n");
    return 1;
  }
  const std::vector<std::string> centerFiles = kwtest::FilesBelow(dc);
  const double megabytesAll = static_cast<double>(release.Bytes()) / (1024.0 * 1024.0);
  {
    // One page naming every file, for `wget -r` to follow (the job and curl
    // never fetch it).
    std::ofstream index((dc + "/bench-index.html").c_str());
    index << "<html><body>\n";
    for (const std::string& file : centerFiles) index << "<a href=\"" << file << "\">f</a>\n";
    index << "</body></html>\n";
  }
  kwtest::NginxCenter nginx(work.Sub("nginx"), dc);
  if (!nginx.Ok()) {
    fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  const std::string source = "http://" + nginx.HttpServer();

  double loadBefore = 0;
  getloadavg(&loadBefore, 1);
  std::vector<Figures> runs;
  for (int r = 0; r < repeat; ++r) {
    Figures f;
    const std::string cache = work.Sub("caches/cache" + std::to_string(r));
    mkdir(cache.c_str(), 0755);
    // The job into the cache: first into the empty cache, then over the
    // complete one.
    auto runJob = [&](long long jobId, int& status, double& sec) {
      CKwPatchesUpdateDBClient worker;
      UpdatePatches::AkamaiDownloadReq request =
          release.Request(jobId, source, cache, "bench.kwtest*bench");
      Settle();
      auto start = std::chrono::steady_clock::now();
      status = worker.DownloadFilesFromAkamai(&request);
      sec = Seconds(start);
    };
    // Free heap pages go back first, so that the rise is the job's own.
    malloc_trim(0);
    const bool peakKnown = ResetPeakMemory();
    f.rssBeforeKB = StatusKB("VmRSS");
    if (sampleHeap) {
      // The heap in use, sampled while the job runs: the live part of the
      // peak, beside the resident size that also holds free heap pages.
      HeapSampler heap;
      runJob(9000 + 2 * r, f.jobStatus, f.jobSec);
      heap.Stop();
      f.heapBeforeKB = heap.beforeKB;
      f.heapPeakKB = heap.peakKB;
    } else {
      runJob(9000 + 2 * r, f.jobStatus, f.jobSec);
    }
    f.peakKB = peakKnown ? StatusKB("VmHWM") : 0;
    runJob(9001 + 2 * r, f.noopStatus, f.noopSec);
    {
      auto start = std::chrono::steady_clock::now();
      CrcPass(cache);
      f.crcSec = Seconds(start);
    }
    {
      // The same tree with 5 parallel curl processes fed the whole URL list:
      // each fetches a fifth of the files over one connection.
      const std::string out = work.Sub("curl" + std::to_string(r));
      std::vector<std::pair<std::string, std::string>> urls;
      for (const std::string& file : centerFiles)
        urls.emplace_back(source + "/" + file, out + "/" + file);
      const std::string lists = kwbench::WriteCurlLists(work.Path(), urls, 5);
      Settle();
      auto start = std::chrono::steady_clock::now();
      f.curlStatus = lists.empty()
                         ? -1
                         : kwtest::RunProgram({"xargs", "-P", "5", "-n", "1", "-a", lists, "curl",
                                               "-s", "-f", "--create-dirs", "-K"});
      f.curlSec = Seconds(start);
    }
    if (withWget) {
      // One wget following the links of a page that names every file.
      const std::string out = work.Sub("wget" + std::to_string(r));
      Settle();
      auto start = std::chrono::steady_clock::now();
      f.wgetStatus = kwtest::RunProgram(
          {"wget", "-q", "-r", "-l", "1", "-np", "-nH", "-P", out, source + "/bench-index.html"});
      f.wgetSec = Seconds(start);
    }
    runs.push_back(f);
  }

  // The no-op re-run and the CRC pass of the first run's cache in turn.
  std::vector<double> noops, crcs, noopCpus, crcCpus;
  double noopLoad[2] = {0, 0};
  getloadavg(&noopLoad[0], 1);
  for (int round = 0; round < noopRounds; ++round) {
    const std::string cache = work.Sub("caches/cache0");
    auto noop = [&]() {
      Settle();
      double cpu = 0;
      noops.push_back(
          NoopRound(release.Request(9800 + round, source, cache, "bench.kwtest*bench"), cpu));
      noopCpus.push_back(cpu);
    };
    auto crcPass = [&]() {
      Settle();
      const double cpuBefore = ProcessCpuSeconds();
      auto start = std::chrono::steady_clock::now();
      CrcPass(cache);
      crcs.push_back(Seconds(start));
      crcCpus.push_back(ProcessCpuSeconds() - cpuBefore);
    };
    if (round % 2 == 0) {
      noop();
      crcPass();
    } else {
      crcPass();
      noop();
    }
  }
  getloadavg(&noopLoad[1], 1);
  if (processRounds > 0) NoopProcesses(work, release, source, processRounds);

  {
    // The no-op re-run as the host service runs it, over the caches the runs
    // above filled. This process plays the Mainhost, the peer that asks for
    // downloads, from here on.
    kwtest::HostKit kit({{"mh", true}, {"ua"}});
    bool ready =
        kit.ServeFakeMH("mh") &&
        kit.ServeLibrary("ua", "sLNPATCHUPDATECLIENT", kwtest::HostKit::UpdateLibraryPath(),
                         "sLPUPDATEPATCHES", "LocalSPDataReqHandler") &&
        kit.SetString("ua", "Base", "dHOME", kit.Root("ua") + "/base") &&
        kit.SetString("ua", "Base", "dBASEHOME", kit.Root("ua") + "/base") &&
        kit.SetString("ua", "SoftwareCache", "dSoftwareCacheRoot", work.Sub("caches"));
    std::string error;
    ready = ready && kit.Start("mh", &error);
    if (!ready) fprintf(stderr, "the hosts did not start: %s\n", error.c_str());
    kit.Use("mh");
    for (int r = 0; ready && r < repeat; ++r) {
      Figures& f = runs[r];
      const std::string cache = work.Sub("caches/cache" + std::to_string(r));
      UpdatePatches::AkamaiDownloadReq request =
          release.Request(9500 + r, source, cache, kit.Mangled("ua"));
      Settle();
      auto hostStart = std::chrono::steady_clock::now();
      if (!kit.Start("ua", &error)) {
        fprintf(stderr, "ua did not start: %s\n", error.c_str());
        break;
      }
      auto requestStart = std::chrono::steady_clock::now();
      f.hostStatus = RunJobOnHost(kit.Mangled("ua"), request);
      f.hostRequestSec = Seconds(requestStart);
      f.hostStartSec = Seconds(hostStart);
      kit.Stop("ua");
      auto start = std::chrono::steady_clock::now();
      CrcPass(cache);
      f.hostCrcSec = Seconds(start);
      start = std::chrono::steady_clock::now();
      f.processCrcStatus = kwtest::RunProgram({KW_CRC_PASS_PROGRAM, cache}, "/dev/null");
      f.processCrcSec = Seconds(start);
    }
  }

  auto median = [&](double Figures::*field) {
    std::vector<double> values;
    for (const Figures& f : runs) values.push_back(f.*field);
    return MedianOf(values);
  };
  const double job = median(&Figures::jobSec);
  const double noop = median(&Figures::noopSec);
  const double curl = median(&Figures::curlSec);
  const double crc = median(&Figures::crcSec);
  const double wget = median(&Figures::wgetSec);
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  printf(
      "download job bench: %zu files at the download center, %.1f MiB, medians of %d run(s), "
      "load average %.2f %.2f %.2f (before the runs: %.2f)\n",
      centerFiles.size(), megabytesAll, repeat, load[0], load[1], load[2], loadBefore);
  printf("  job, empty cache   %8.2f s  %8.1f MB/s  status %d\n", job, megabytesAll / job,
         runs[0].jobStatus);
  printf("  xargs -P5 curl     %8.2f s  %8.1f MB/s  status %d\n", curl, megabytesAll / curl,
         runs[0].curlStatus);
  printf("  ratio job / curl   %8.2f\n", job / curl);
  if (withWget) {
    printf("  wget -r            %8.2f s  %8.1f MB/s  status %d\n", wget, megabytesAll / wget,
           runs[0].wgetStatus);
    printf("  ratio job / wget   %8.2f\n", job / wget);
  }
  printf("  job, no-op re-run  %8.2f s  status %d\n", noop, runs[0].noopStatus);
  printf("  CRC pass of cache  %8.2f s (library CRC engine, 5 threads)\n", crc);
  printf("  ratio no-op / CRC  %8.2f\n", noop / crc);
  const double hostRequest = median(&Figures::hostRequestSec);
  const double hostStart = median(&Figures::hostStartSec);
  const double hostCrc = median(&Figures::hostCrcSec);
  printf(
      "  no-op on a kwhostd %8.2f s from the request, %.2f s from the host's start, status %lld\n",
      hostRequest, hostStart, runs[0].hostStatus);
  printf("  CRC pass of cache  %8.2f s (right after it)\n", hostCrc);
  printf("  ratio host / CRC   %8.2f from the request, %.2f from the host's start\n",
         hostRequest / hostCrc, hostStart / hostCrc);
  const double processCrc = median(&Figures::processCrcSec);
  printf("  CRC pass, process  %8.2f s (its own process, timed from its spawn), status %d\n",
         processCrc, runs[0].processCrcStatus);
  printf("  ratio host's start / CRC process %.2f (both figures include a process start)\n",
         hostStart / processCrc);
  if (noopRounds > 0) {
    const bool failed = std::find(noops.begin(), noops.end(), -1.0) != noops.end();
    printf(
        "  no-op, %d rounds   %8.3f s (median; CRC pass in turn %.3f s), ratio no-op / CRC "
        "%.2f, load %.2f before and %.2f after the rounds%s\n",
        noopRounds, MedianOf(noops), MedianOf(crcs), MedianOf(noops) / MedianOf(crcs), noopLoad[0],
        noopLoad[1], failed ? " (a round failed)" : "");
    printf("  no-op, CPU         %8.3f s (median; CRC pass %.3f s), ratio no-op / CRC %.2f\n",
           MedianOf(noopCpus), MedianOf(crcCpus), MedianOf(noopCpus) / MedianOf(crcCpus));
  }
  std::vector<long> peaks, rises;
  for (const Figures& f : runs) {
    peaks.push_back(f.peakKB);
    rises.push_back(f.peakKB - f.rssBeforeKB);
  }
  const double peak = MedianOf(peaks);
  const double rise = MedianOf(rises);
  if (peak > 0)
    printf(
        "  job's peak memory  %8.1f MB resident, %.1f MB above the %.1f MB before the job "
        "(%.0f bytes a file at the download center)\n",
        peak / 1024.0, rise / 1024.0, runs[0].rssBeforeKB / 1024.0,
        rise * 1024.0 / static_cast<double>(centerFiles.size()));
  else
    printf("  job's peak memory  not known (/proc/self/clear_refs cannot be written)\n");
  std::vector<long> heapRises;
  for (const Figures& f : runs) heapRises.push_back(f.heapPeakKB - f.heapBeforeKB);
  const double heapRise = MedianOf(heapRises);
  if (sampleHeap)
    printf(
        "  job's peak heap    %8.1f MB in use above the %.1f MB before the job (%.0f bytes a "
        "file)\n",
        heapRise / 1024.0, runs[0].heapBeforeKB / 1024.0,
        heapRise * 1024.0 / static_cast<double>(centerFiles.size()));
  if (runs[0].jobStatus != 0 || runs[0].noopStatus != 0 || runs[0].hostStatus != 0 ||
      runs[0].processCrcStatus != 0) {
    printf("  the job failed (status above): its figures measure nothing\n");
    return 1;
  }
  return 0;
}
