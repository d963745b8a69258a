// The Mainhost's removal of obsolete feature-release folders (a cache
// operation, opcode 10) whose list names one absent folder many times, to a
// kwhostd of this build: the time from the request to the decoded answer,
// the CPU time the service spent on it (its user and system time from
// /proc), and the lines the request wrote into the service's log (its job's
// lines that name the folder, counted in every file of the log's history: a
// request whose lines rotated files away counts only the lines that stayed,
// and the line says how many of the history's lines are the request's).
//
//   obsolete_repeats_bench [times, default 200000] [rounds, default 3]
//
// The reference of the same run: the same request naming the folder once.
// Medians of the rounds; the machine's load before and after each case.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "BenchUtil.h"
#include "InventoryService.h"

namespace {

using kwinventorybench::Median;
using kwinventorybench::Service;

// The service's user and system time so far, in seconds.
double ServiceCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < text.size() && fields.size() < 15) {
    const size_t space = text.find(' ', at);
    fields.push_back(text.substr(at, space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  // Fields from the state on: utime is the 12th, stime the 13th.
  if (fields.size() < 13) return -1;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

// The lines of the service's log files (the log and its rotated history)
// that contain text and job's mark ("job=<job> "); all counts every line.
size_t LogLines(const Service& svc, const std::string& text, long long job, size_t* all = nullptr) {
  const std::string mark = "job=" + std::to_string(job) + " ";
  const std::string folder = svc.root + "/log";
  size_t lines = 0;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.compare(0, 11, "AutoInstall") != 0) continue;
    std::ifstream in(folder + "/" + name);
    std::string line;
    while (std::getline(in, line)) {
      if (all != nullptr) ++*all;
      if (line.find(text) != std::string::npos && line.find(mark) != std::string::npos) ++lines;
    }
  }
  ::closedir(dir);
  return lines;
}

// The removal naming folder times times, as the Mainhost sends it.
std::string RemovalRequest(const Service& svc, const std::string& folder, size_t times,
                           long long job) {
  UpdatePatches::CacheOpReq request;
  request.setOpJobId(job);
  request.setCacheOpcode(10);
  UpdatePatches::RemClientInfo client;
  client.setMangledName(svc.self.mangledName);
  client.setCachePath(svc.cache);
  request.setRemClientInfo(client);
  request.setObsoleteFolderList(std::vector<std::string>(times, folder));
  std::string xml;
  if (kwxml::Encode(request, xml).IsError()) return std::string();
  return xml;
}

// The request's frame, compressed when that makes it smaller.
std::string RequestFrame(const std::string& xml) {
  std::vector<uint8_t> packed;
  if (kwnet::CompressPayload(reinterpret_cast<const uint8_t*>(xml.data()), xml.size(), packed, 6,
                             kwnet::kMaxXmlPayload)) {
    uint8_t hdr[kwnet::kFrameHeaderSize];
    kwnet::PutHeader(hdr, kwnet::FK_XML, kwnet::kFlagCompressed, 0, 0,
                     static_cast<uint32_t>(packed.size()));
    return std::string(reinterpret_cast<char*>(hdr), sizeof hdr) +
           std::string(packed.begin(), packed.end());
  }
  return kwinventorybench::Frame(kwnet::FK_XML, xml);
}

struct Round {
  double seconds = -1, cpu = -1;
  size_t lines = 0, history = 0;
  long long errorCode = -1;
};

// One request, as job job (each round its own, so that its lines are told
// apart from an earlier round's).
Round Ask(const Service& svc, const std::string& folder, size_t times, long long job) {
  Round r;
  const std::string xml = RemovalRequest(svc, folder, times, job);
  if (xml.empty()) return r;
  const std::string frame = RequestFrame(xml);
  const double cpuBefore = ServiceCpuSeconds(svc.pid);
  const auto start = std::chrono::steady_clock::now();
  const int fd = kwinventorybench::Attach(svc.mh, svc.self);
  if (fd < 0) return r;
  kwinventorybench::ReadFrame answer;
  if (kwbench::SendAll(fd, frame) && kwinventorybench::ReadAnswerFrame(fd, answer, true)) {
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.errorCode = answer.answer->getint64(UpdatePatches::CacheOpReq::kFieldErrorCode);
  }
  ::close(fd);
  // The service's lines are written before its answer; its CPU time is read
  // once the session has ended on its side too.
  ::usleep(200 * 1000);
  r.cpu = ServiceCpuSeconds(svc.pid) - cpuBefore;
  r.lines = LogLines(svc, folder, job, &r.history);
  return r;
}

// Asks rounds times and prints the case's line; the median seconds, -1 when
// an answer did not come whole.
double Measure(const Service& svc, const std::string& folder, size_t times, int rounds) {
  const std::string load = kwbench::LoadAverage();
  std::vector<double> seconds, cpu, lines, history;
  long long errorCode = -1;
  static long long job = 4300;
  for (int i = 0; i < rounds; ++i) {
    const Round r = Ask(svc, folder, times, ++job);
    if (r.seconds < 0) {
      std::printf("%zu times: the answer did not come whole\n", times);
      return -1;
    }
    seconds.push_back(r.seconds);
    cpu.push_back(r.cpu);
    lines.push_back(static_cast<double>(r.lines));
    history.push_back(static_cast<double>(r.history));
    errorCode = r.errorCode;
  }
  std::printf(
      "folder named %zu times: %.3f s to the answer, service CPU %.3f s, %.0f log lines naming it "
      "(of %.0f in the log's history), error code %lld (median of %d; load %s / %s)\n",
      times, Median(seconds), Median(cpu), Median(lines), Median(history), errorCode, rounds,
      load.c_str(), kwbench::LoadAverage().c_str());
  std::fflush(stdout);
  return Median(seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t times = argc > 1 ? std::max<size_t>(1, std::strtoul(argv[1], nullptr, 10)) : 200000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  Service svc;
  if (!svc.Start("obsolete_repeats_bench")) {
    std::fprintf(stderr, "the host service did not start (see %s/kwhostd.out)\n", svc.root.c_str());
    return 1;
  }
  kwtest::MakeFolders(svc.cache + "/KWMedia/11.0.0");
  // Absent; named relative to the cache, so that 200,000 of it stay within
  // what a request may hold.
  const std::string folder = "KWMedia/11.0.0/SP9_900_R1";
  std::printf("load %s\n", kwbench::LoadAverage().c_str());
  const double once = Measure(svc, folder, 1, rounds);
  const double many = Measure(svc, folder, times, rounds);
  if (once > 0 && many > 0)
    std::printf("named %zu times %.3f s, once %.3f s: ratio %.1f\n", times, many, once,
                many / once);
  std::printf("load %s\n", kwbench::LoadAverage().c_str());
  return once > 0 && many > 0 ? 0 : 1;
}
