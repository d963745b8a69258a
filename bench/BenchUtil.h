// Helpers of the benchmarks: a private folder beside the program or under
// TMPDIR, files of pseudo-random content, the throughput counters, and the
// loopback hosts and child processes of the benchmarks that run a host service
// (with the three hosts and the rsync daemon of the push benchmarks).
#pragma once

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/CTqFile.h"
#include "platform/KwFolder.h"
#include "platform/KwFrame.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwHost.h"
#include "platform/KwHostTable.h"
#include "platform/KwMessages.h"
#include "platform/KwNetConfig.h"
#include "platform/KwSafePath.h"
#include "platform/XMLEncoder.h"
#include "tests/support/SetUpFiles.h"

extern char** environ;

namespace kwbench {

// The folder that holds this program.
inline std::string ProgramFolder() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return ".";
  self[n] = '\0';
  std::string path(self);
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Removes the tree at path (its links as links, never what they lead to).
inline void RemoveBenchTree(const std::string& path) {
  kwfolder::Folder parent;
  std::string name;
  if (kwfolder::Reach("", path, kwfolder::kParent | kwfolder::kOutsideAsNamed, parent, &name)
          .IsSuccess())
    parent.Remove(name);
}

// A new folder "<base>/<name>.XXXXXX"; "" (errno set) when it cannot be made.
inline std::string MakeFolderUnder(const std::string& base, const std::string& name) {
  std::string tmpl = base + "/" + name + ".XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return std::string();
  return buf.data();
}

// A new folder "<name>.XXXXXX" beside this program; "" (the reason on the
// standard error) when it cannot be made.
inline std::string MakeFolderBesideProgram(const std::string& name) {
  std::string folder = MakeFolderUnder(ProgramFolder(), name);
  if (folder.empty())
    fprintf(stderr, "cannot create a folder beside the program: %s\n", strerror(errno));
  return folder;
}

// Writes a new file of size bytes: the xorshift64 sequence that follows the
// state given.
inline bool WriteXorshiftFile(const std::string& path, uint64_t size, uint64_t state) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<uint64_t> block(static_cast<size_t>(std::min<uint64_t>(size, 1u << 20) / 8 + 1));
  uint64_t x = state;
  for (uint64_t written = 0; written < size;) {
    for (uint64_t& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    size_t bytes = static_cast<size_t>(std::min<uint64_t>(block.size() * 8, size - written));
    if (write(fd, block.data(), bytes) != static_cast<ssize_t>(bytes)) {
      close(fd);
      return false;
    }
    written += bytes;
  }
  return close(fd) == 0;
}

// The bytes of every iteration as bytes processed and as a rate "MB/s".
inline void ReportThroughput(benchmark::State& state, uint64_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(state.iterations() * bytes) / 1e6,
                                              benchmark::Counter::kIsRate);
}

// The files and bytes of every iteration as rates "files/s" and "MB/s".
inline void ReportFileRates(benchmark::State& state, int64_t files, uint64_t bytes) {
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(state.iterations() * files),
                                                 benchmark::Counter::kIsRate);
  ReportThroughput(state, bytes);
}

// The console table, keeping for the summary after it the figures of every
// run that did not fail, by the run's name: its counters (files/s, MB/s,
// cpu_ms, ...) and its wall time in ms. Each figure is the median of the
// name's repetitions (--benchmark_repetitions; the average of the middle two
// for an even count), or the "median" aggregate when only aggregates are
// shown (--benchmark_display_aggregates_only).
class RateReporter : public benchmark::ConsoleReporter {
 public:
  struct Rate {
    double files = 0, mb = 0;  // the counters files/s and MB/s
    double realMs = 0;         // wall time of an iteration
    std::map<std::string, double> counters;
    int repetitions = 0;  // the repetitions the figures are the median of

    // A counter by name; 0 when the run has none.
    double Counter(const std::string& name) const {
      auto it = counters.find(name);
      return it == counters.end() ? 0.0 : it->second;
    }
  };

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate) {
        // Only when no repetition of the name was shown.
        if (run.aggregate_name == "median" && samples_[name].empty()) {
          rates[name] = Figures(run);
          rates[name].repetitions = static_cast<int>(run.repetitions);
        }
        continue;
      }
      samples_[name].push_back(Figures(run));
      rates[name] = Median(samples_[name]);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The figures of the first run whose name begins with prefix; null when none.
  const Rate* Find(const std::string& prefix) const {
    for (const auto& r : rates)
      if (r.first.compare(0, prefix.size(), prefix) == 0) return &r.second;
    return nullptr;
  }

  std::map<std::string, Rate> rates;  // by the run's name, without an aggregate's suffix

 private:
  static Rate Figures(const Run& run) {
    Rate r;
    for (const auto& c : run.counters) r.counters[c.first] = c.second.value;
    r.files = r.Counter("files/s");
    r.mb = r.Counter("MB/s");
    r.realMs = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e3;
    r.repetitions = 1;
    return r;
  }
  static double MedianOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  static Rate Median(const std::vector<Rate>& all) {
    Rate r;
    std::map<std::string, std::vector<double>> counters;
    std::vector<double> real;
    for (const Rate& one : all) {
      for (const auto& c : one.counters) counters[c.first].push_back(c.second);
      real.push_back(one.realMs);
    }
    for (const auto& c : counters) r.counters[c.first] = MedianOf(c.second);
    r.files = r.Counter("files/s");
    r.mb = r.Counter("MB/s");
    r.realMs = MedianOf(real);
    r.repetitions = static_cast<int>(all.size());
    return r;
  }

  std::map<std::string, std::vector<Rate>> samples_;
};

// The whole number of the environment variable name, fallback when it is
// unset. Set but empty, or not decimal digits (a blank, sign or "0x"), it is
// refused as the scripts refuse theirs: the program says so and ends with
// exit code 2.
inline uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  bool decimal = *text != '\0' && std::strlen(text) <= 19;
  for (const char* c = text; *c != '\0'; ++c) decimal = decimal && *c >= '0' && *c <= '9';
  if (!decimal) {
    std::fprintf(stderr,
                 "%s=\"%s\" is refused: a whole number in decimal digits (leave it unset for "
                 "%llu)\n",
                 name, text, static_cast<unsigned long long>(fallback));
    std::exit(2);
  }
  return std::strtoull(text, nullptr, 10);
}

// The build tree: KW_BENCH_BUILD_DIR, else the folder above this program's.
// Set but empty, it is refused (exit code 2).
inline std::string BuildDir() {
  if (const char* d = std::getenv("KW_BENCH_BUILD_DIR")) {
    if (*d != '\0') return d;
    std::fprintf(stderr,
                 "KW_BENCH_BUILD_DIR=\"\" is refused: leave it unset for the folder above "
                 "the benchmark's\n");
    std::exit(2);
  }
  std::string dir = ProgramFolder();  // .../bench
  return dir.substr(0, dir.rfind('/'));
}

// A new folder "<name>.XXXXXX" under TMPDIR (default /tmp); "" when it cannot
// be made.
inline std::string MakeTempFolder(const std::string& name) {
  const char* base = std::getenv("TMPDIR");
  return MakeFolderUnder(base && *base ? base : "/tmp", name);
}

// A loopback address in network byte order.
inline uint32_t Addr(const char* text) {
  uint32_t a = 0;
  kwnet::ParseLoopbackAddress(text, a);
  return a;
}

// A free TCP port on the address (network byte order) at the time of the
// call; 0 when none can be had.
inline uint16_t FreePort(uint32_t addressBE) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = addressBE;
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// A host "<clientName>.bench" on a loopback address, on a free port.
inline kwnet::HostEntry LoopbackHost(const std::string& clientName, const char* address,
                                     int platformType, bool isMainhost) {
  kwnet::HostEntry host;
  host.clientName = clientName;
  host.mangledName = MangleHostName(clientName + ".bench", clientName);
  host.address = address;
  host.addressBE = Addr(address);
  host.port = FreePort(host.addressBE);
  host.platformType = platformType;
  host.isMainhost = isMainhost;
  return host;
}

// Makes root the host root of this process (KW_HOST_ROOT) and seeds it as the
// host given: the host table and its client and host names.
inline void SeedHostRoot(const std::string& root, const kwnet::HostEntry& host,
                         const std::string& table) {
  kwtest::WriteFileWhole(root + "/hosts.tbl", table);
  ::setenv("KW_HOST_ROOT", root.c_str(), 1);
  kwregistry::SeedString("Base", "sClientName", host.clientName);
  kwregistry::SeedString("Base", "sHostName", host.clientName + ".bench");
}

// This process's environment without the variables whose "NAME=" is given.
inline std::vector<std::string> EnvironmentWithout(const char* prefix) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, prefix, std::strlen(prefix)) != 0) env.push_back(*e);
  return env;
}

// Starts args[0] (a path) with the environment given, its standard output and
// error appended to output; the process id, -1 when it cannot be started.
inline pid_t Spawn(std::vector<std::string> args, const std::vector<std::string>& env,
                   const std::string& output) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  std::vector<std::string> envText(env);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// The exit status of a child; -1 when it did not exit on its own.
inline int Wait(pid_t pid) {
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether path exists within tries looks 10 ms apart.
inline bool WaitForFile(const std::string& path, int tries) {
  for (int i = 0; i < tries && ::access(path.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ::access(path.c_str(), F_OK) == 0;
}

// The whole text of a file; empty when it cannot be read.
inline std::string ReadText(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

// Sends all of bytes on the socket fd; false when the peer went away.
inline bool SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly n bytes from the socket fd, each wait for bytes at most
// waitMs; false at the end of the stream, an error or a wait that ran out.
inline bool ReadExact(int fd, void* buf, size_t n, int waitMs) {
  size_t got = 0;
  while (got < n) {
    struct pollfd p {
      fd, POLLIN, 0
    };
    if (::poll(&p, 1, waitMs) <= 0) return false;
    ssize_t r = ::recv(fd, static_cast<char*>(buf) + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// The three load averages of /proc/loadavg, for the summary of a run.
inline std::string LoadAverage() {
  std::string text = ReadText("/proc/loadavg");
  size_t cut = text.find(' ');
  for (int i = 0; i < 2 && cut != std::string::npos; ++i) cut = text.find(' ', cut + 1);
  return cut == std::string::npos ? text : text.substr(0, cut);
}

// The first line of a summary: how many repetitions its figures are the
// median of, and the machine's load before the run and now.
inline void PrintSummaryHeading(const RateReporter& r, const std::string& loadBefore) {
  int repetitions = 0;
  for (const auto& rate : r.rates) repetitions = std::max(repetitions, rate.second.repetitions);
  std::printf(
      "\nSummary: medians of %d repetition(s) (load average before: %s, after: %s; %u "
      "processors)\n",
      repetitions, loadBefore.c_str(), LoadAverage().c_str(), std::thread::hardware_concurrency());
}

// The input of a reference run of `count` curl processes fed a whole URL
// list: `count` curl configuration files under dir, each naming an equal
// share of the (URL, output file) pairs, and a file that lists them, whose
// path is returned ("" when a file cannot be written). Then
//   xargs -P <count> -n 1 -a <list> curl -s -f --create-dirs -K
// runs the curls at once, each fetching its share over one connection. (A
// list handed to curl as arguments through xargs would be cut at xargs's
// command buffer, 128 KiB, wherever that falls, pairing outputs with the
// wrong URLs.)
inline std::string WriteCurlLists(const std::string& dir,
                                  const std::vector<std::pair<std::string, std::string>>& files,
                                  int count) {
  auto quoted = [](const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  const std::string list = dir + "/curl-lists.txt";
  FILE* names = std::fopen(list.c_str(), "w");
  if (names == nullptr) return std::string();
  const size_t share = (files.size() + count - 1) / static_cast<size_t>(count);
  bool ok = true;
  for (int c = 0; c < count && ok; ++c) {
    const std::string config = dir + "/curl-list-" + std::to_string(c) + ".txt";
    FILE* f = std::fopen(config.c_str(), "w");
    ok = f != nullptr;
    for (size_t i = c * share; ok && i < files.size() && i < (c + 1) * share; ++i)
      ok = std::fprintf(f, "url = %s\noutput = %s\n", quoted(files[i].first).c_str(),
                        quoted(files[i].second).c_str()) > 0;
    if (f != nullptr) ok = std::fclose(f) == 0 && ok;
    ok = ok && std::fprintf(names, "%s\n", config.c_str()) > 0;
  }
  ok = std::fclose(names) == 0 && ok;
  return ok ? list : std::string();
}

// CPU time (user and system) of a running process and of the children it
// has waited for, in ms, from /proc/<pid>/stat; -1 when it cannot be read.
inline double ProcessTreeCpuMs(pid_t pid) {
  std::string text = ReadText("/proc/" + std::to_string(pid) + "/stat");
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  // Fields after the name: state is field 3; utime, stime, cutime, cstime
  // are fields 14 to 17.
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < text.size() && fields.size() < 15) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    fields.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (fields.size() < 15) return -1;
  double ticks = 0;
  for (size_t i = 11; i <= 14; ++i) ticks += std::strtod(fields[i].c_str(), nullptr);
  return ticks * 1e3 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// User and system time of a resource record, in ms.
inline double CpuMsOf(const struct rusage& ru) {
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// CPU time of this process (every thread), user and system, in ms.
inline double SelfCpuMs() {
  struct rusage ru {};
  return ::getrusage(RUSAGE_SELF, &ru) == 0 ? CpuMsOf(ru) : 0.0;
}

// The exit status of a child (-1 when it did not exit on its own), and the
// CPU time in ms that it and the children it waited for used.
inline int WaitWithCpu(pid_t pid, double& cpuMs) {
  int status = 0;
  struct rusage ru {};
  cpuMs = 0;
  if (pid <= 0 || ::wait4(pid, &status, 0, &ru) != pid) return -1;
  cpuMs = CpuMsOf(ru);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The command line with "--benchmark_repetitions=<repetitions>" added when it
// sets no repetitions itself (the program's name stays first; the strings
// live in holder).
inline std::vector<char*> WithRepetitions(int argc, char** argv, int repetitions,
                                          std::string& holder) {
  std::vector<char*> args(argv, argv + argc);
  bool given = false;
  for (int i = 1; i < argc; ++i)
    given = given || std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
  holder = "--benchmark_repetitions=" + std::to_string(repetitions);
  if (!given) args.insert(args.begin() + 1, &holder[0]);
  return args;
}

// The main program of a benchmark with a summary: runs the benchmarks the
// command line selects through a RateReporter, repeated `repetitions` times
// unless the command line sets --benchmark_repetitions, then
// summary(reporter, the load average before the run).
template <typename Summary>
int RunWithSummary(int argc, char** argv, Summary summary, int repetitions = 3) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string holder;
  std::vector<char*> args = WithRepetitions(argc, argv, repetitions, holder);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  std::string loadBefore = LoadAverage();
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  summary(reporter, loadBefore);
  benchmark::Shutdown();
  return 0;
}

// Starts the host service of the host root given (kwhostd beside the build)
// and waits until it is ready; its process id, -1 when it did not start
// (its output is in <root>/kwhostd.out).
inline pid_t StartHostService(const std::string& build, const std::string& root,
                              const std::vector<std::string>& env) {
  std::vector<std::string> serviceEnv(env);
  serviceEnv.push_back("KW_HOST_ROOT=" + root);
  pid_t pid = Spawn({build + "/kwhostd"}, serviceEnv, root + "/kwhostd.out");
  if (pid < 0 || !WaitForFile(root + "/run/kwhostd.ready", 3000)) return -1;
  return pid;
}

// A session from the address fromBE (network order) to the service, attached
// to the update library, each wait for the answer at most waitMs; -1 when it
// was not accepted.
inline int AttachToUpdateLibrary(uint32_t fromBE, const kwnet::HostEntry& service, int waitMs) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = fromBE;
  struct sockaddr_in b {};
  b.sin_family = AF_INET;
  b.sin_addr.s_addr = service.addressBE;
  b.sin_port = htons(service.port);
  std::vector<uint8_t> hello;
  kwnet::Writer w(hello);
  w.U32(0);
  w.Text("sLNPATCHUPDATECLIENT");
  w.Text("sLPUPDATEPATCHES");
  w.U64(0);
  w.Text("");
  uint8_t hdr[kwnet::kFrameHeaderSize];
  kwnet::PutHeader(hdr, kwnet::FK_HELLO, 0, 0, 0, static_cast<uint32_t>(hello.size()));
  std::string frame(reinterpret_cast<char*>(hdr), sizeof hdr);
  frame.append(hello.begin(), hello.end());
  uint8_t reply[kwnet::kFrameHeaderSize];
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0 || !SendAll(fd, frame) ||
      !ReadExact(fd, reply, sizeof reply, waitMs) || reply[3] != kwnet::FK_HELLO_OK) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Seeds the host root as a host of kind 4 (self) serving the update library
// of the build, with mainhost as its Mainhost and table as its host table,
// and starts its host service; as StartHostService.
inline pid_t StartUpdateLibraryService(const std::string& root, const kwnet::HostEntry& self,
                                       const std::string& table, const std::string& mainhost) {
  SeedHostRoot(root, self, table);
  kwregistry::SeedPlatformType(4);
  kwregistry::SeedString("Base", "sMainhostHostName", mainhost);
  const std::string build = BuildDir();
  kwregistry::SeedString(kwnet::kLibrariesSection, "sLNPATCHUPDATECLIENT",
                         build + "/libKwPatchesUpdate.so");
  kwregistry::SeedString(kwnet::kLibrariesSection, "sLPUPDATEPATCHES", "LocalSPDataReqHandler");
  return StartHostService(build, root, EnvironmentWithout("KW_HOST_ROOT="));
}

// Stops the host service pid (when there is one) and removes the folder dir
// that holds its host root root, unless KW_BENCH_KEEP is set.
inline void StopServiceAndRemove(pid_t pid, const std::string& dir, const std::string& root) {
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    Wait(pid);
  }
  if (dir.empty()) return;
  if (std::getenv("KW_BENCH_KEEP"))
    std::printf("host root kept: %s\n", root.c_str());
  else
    RemoveBenchTree(dir);
}

// Starts an rsync daemon of this user on 127.0.0.4 with one writable module
// "dst" at dst; its configuration, pid and logs live in dir. The process id
// (port set to its port), -1 when its configuration cannot be written.
inline pid_t StartRsyncDaemon(const std::string& dir, const std::string& dst,
                              const std::vector<std::string>& env, uint16_t& port) {
  port = FreePort(Addr("127.0.0.4"));
  std::string conf = dir + "/rsyncd.conf";
  FILE* f = std::fopen(conf.c_str(), "w");
  if (f == nullptr) return -1;
  std::fprintf(f,
               "use chroot = no\nuid = %u\ngid = %u\npid file = %s/rsyncd.pid\n"
               "log file = %s/rsyncd.log\n[dst]\npath = %s\nread only = no\n",
               static_cast<unsigned>(::getuid()), static_cast<unsigned>(::getgid()), dir.c_str(),
               dir.c_str(), dst.c_str());
  std::fclose(f);
  pid_t pid = Spawn({"/usr/bin/rsync", "--daemon", "--no-detach", "--config=" + conf,
                     "--address=127.0.0.4", "--port=" + std::to_string(port)},
                    env, dir + "/rsyncd.out");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return pid;
}

// Between runs (not timed): drops what a run received and writes the rest
// back, so that the next run starts from the same state.
inline void CleanUpRun(const std::string& path) {
  RemoveBenchTree(path);
  ::sync();
}

// The hosts of a push from this process to a peer, one process each, under a
// fresh folder of TMPDIR:
//   mh      127.0.0.2  the Mainhost: a host service serving the fake Mainhost
//                      of the test build, which vouches for this process's
//                      pushes into the target (under the target's root plus
//                      the vouched sub-folder given to Start);
//   source  127.0.0.5  this process;
//   target  127.0.0.3  a host service serving the update library of this
//                      build under the client keys.
// Besides them an rsync daemon of this user on 127.0.0.4, writing into
// rsyncDst. Everything is stopped and removed when the object goes.
struct PushHosts {
  std::string dir, mhRoot, sourceRoot, targetRoot, rsyncDst;
  kwnet::HostEntry mh, source, target;
  pid_t mainhost = -1, targetService = -1, rsyncd = -1;
  uint16_t rsyncPort = 0;
  std::string error;  // why Start failed
  int runs = 0;       // runs so far, for fresh run folders

  // Makes "<name>.XXXXXX" with the host roots "mh", sourceName and
  // targetName, the folders given (relative to it) and the target's vouched
  // folder, and starts the hosts and the rsync daemon; false (error set) when
  // something did not work. This process stays the source host.
  bool Start(const std::string& name, const std::string& sourceName, const std::string& targetName,
             const std::string& vouchedSub, const std::vector<std::string>& folders) {
    dir = MakeTempFolder(name);
    if (dir.empty()) {
      error = "mkdtemp failed";
      return false;
    }
    mhRoot = dir + "/mh";
    sourceRoot = dir + "/" + sourceName;
    targetRoot = dir + "/" + targetName;
    rsyncDst = dir + "/rsync-dst";
    for (const std::string& d :
         {mhRoot + "/fakemh/replies", sourceRoot, targetRoot + vouchedSub, rsyncDst})
      kwtest::MakeFolders(d);
    for (const std::string& d : folders) kwtest::MakeFolders(dir + "/" + d);
    mh = LoopbackHost("mh", "127.0.0.2", 1, true);
    source = LoopbackHost(sourceName, "127.0.0.5", 4, false);
    target = LoopbackHost(targetName, "127.0.0.3", 4, false);
    std::string table = kwnet::HostTable::Format({mh, source, target});
    for (const auto& r : {std::make_pair(mhRoot, mh), std::make_pair(sourceRoot, source),
                          std::make_pair(targetRoot, target)}) {
      SeedHostRoot(r.first, r.second, table);
      kwregistry::SeedPlatformType(r.second.isMainhost ? 5 : 4);
      kwregistry::SeedString("Base", "sPhysicalMachine", r.second.clientName);
      kwregistry::SeedString("Base", "sMainhostHostName", mh.mangledName);
    }
    std::string build = BuildDir();
    ::setenv("KW_HOST_ROOT", mhRoot.c_str(), 1);
    kwregistry::SeedString(kwnet::kLibrariesSection, "sLNPATCHUPDATESERVER",
                           build + "/tests/fakemh/libkwfakemh.so");
    kwregistry::SeedString(kwnet::kLibrariesSection, "sLPREMOTEUPDATEMSGHANDLER", "FakeMHEntry");
    UpdatePatches::ClientVerifyResp verify;
    verify.setErrorCode(0);
    verify.setCachePath(targetRoot + vouchedSub);
    std::string reply;
    char tag[16];
    std::snprintf(tag, sizeof tag, "0x%08x", UpdatePatches::ClientVerifyReq::kTag);
    if (kwxml::Encode(verify, reply).IsError() ||
        !kwtest::WriteFileWhole(mhRoot + "/fakemh/replies/" + tag + ".xml", reply)) {
      error = "cannot write the Mainhost's answer";
      return false;
    }
    ::setenv("KW_HOST_ROOT", targetRoot.c_str(), 1);
    kwregistry::SeedString(kwnet::kLibrariesSection, "sLNPATCHUPDATECLIENT",
                           build + "/libKwPatchesUpdate.so");
    kwregistry::SeedString(kwnet::kLibrariesSection, "sLPUPDATEPATCHES", "LocalSPDataReqHandler");
    ::setenv("KW_HOST_ROOT", sourceRoot.c_str(), 1);

    std::vector<std::string> env = EnvironmentWithout("KW_HOST_ROOT=");
    for (auto& h :
         {std::make_pair(&mainhost, mhRoot), std::make_pair(&targetService, targetRoot)}) {
      *h.first = StartHostService(build, h.second, env);
      if (*h.first < 0) {
        error = "a host service did not start; see " + h.second + "/kwhostd.out";
        return false;
      }
    }
    rsyncd = StartRsyncDaemon(dir, rsyncDst, env, rsyncPort);
    if (rsyncd < 0) {
      error = "cannot write " + dir + "/rsyncd.conf";
      return false;
    }
    return true;
  }

  ~PushHosts() {
    for (pid_t pid : {targetService, mainhost, rsyncd})
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        Wait(pid);
      }
    if (!dir.empty()) RemoveBenchTree(dir);
  }

  // The benchmark loop of "rsync <options> from" into a fresh folder of the
  // rsync daemon (removed after each run, not timed); false (the benchmark
  // skipped) when the daemon did not start.
  bool RsyncRuns(benchmark::State& state, const std::vector<std::string>& options,
                 const std::string& from) {
    if (rsyncd <= 0) {
      state.SkipWithError("the rsync daemon did not start");
      return false;
    }
    std::vector<std::string> env = EnvironmentWithout("KW_HOST_ROOT=");
    for (auto _ : state) {
      std::string run = "run" + std::to_string(++runs);
      std::vector<std::string> args = {"/usr/bin/rsync"};
      args.insert(args.end(), options.begin(), options.end());
      args.push_back(from);
      args.push_back("rsync://127.0.0.4:" + std::to_string(rsyncPort) + "/dst/" + run + "/");
      pid_t pid = Spawn(args, env, dir + "/rsync.out");
      int status = Wait(pid);
      state.PauseTiming();
      CleanUpRun(rsyncDst + "/" + run);
      if (status != 0) {
        std::fprintf(stderr, "%s\n", ReadText(dir + "/rsync.out").c_str());
        state.SkipWithError("rsync failed");
        break;
      }
      state.ResumeTiming();
    }
    return true;
  }
};

}  // namespace kwbench
