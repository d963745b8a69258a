// The Mainhost's inventory request (a cache operation, opcode 5) to a cache
// host whose software cache holds an update of many files of 255-character
// names: the time from the request to the decoded answer, its size plain and
// on the wire, the peak memory of the serving host service (VmHWM of
// kwhostd) and of this process (the Mainhost's side: the answer read,
// inflated and decoded), and what the service holds 10 s after each answer
// against its resting figure.
//
//   inventory_answer_bench [files[,files...], default 200000,700000] [rounds, default 3]
//                          [cases, default plain,level10,atonce]
//                          [answers at once, default 1,4,8]
//
// The cases: "plain", at the default log level; "level10", the same with the
// service's log at level 10 (every message written whole into its log, as an
// operator's detail level asks); "atonce", K = 1, 4 and 8 sessions of the
// Mainhost asking at once, or as many as the fourth argument lists (the
// answers read whole, not decoded; the time to the last answer, the
// service's peak). Each case's lines give the machine's
// load before and after it.
//
// A host service of this build (the update library under the client keys)
// runs on 127.0.0.2; this process plays the Mainhost (127.0.0.7). Its cache
// holds one loose update of release 15 for OS 3 whose folder holds the files
// (empty but the first, which holds a byte); the request asks for the complete cache of that
// release. The reference of the same run: the inventory of a tenth of each count of files. Medians
// of the rounds.
#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchUtil.h"
#include "common/KwOSTypes.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwFd.h"
#include "platform/KwFrame.h"
#include "platform/KwMessages.h"
#include "platform/XMLEncoder.h"
#include "tests/support/SetUpFiles.h"

namespace {

constexpr int kReleaseId = 15;
constexpr int kOsId = 3;
// What the service is given after an answer before its memory is read.
constexpr int kSettleSeconds = 10;

long StatusKb(const std::string& pid, const std::string& key) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, key.size() + 1, key + ":") == 0)
      return std::stol(line.substr(key.size() + 1));
  return -1;
}

void ResetPeak(const std::string& pid) {
  std::ofstream out("/proc/" + pid + "/clear_refs");
  out << "5";
}

double Mb(long kb) {
  return static_cast<double>(kb) / 1024.0;
}

std::string Frame(uint8_t kind, const std::string& payload) {
  uint8_t hdr[kwnet::kFrameHeaderSize];
  kwnet::PutHeader(hdr, kind, 0, 0, 0, static_cast<uint32_t>(payload.size()));
  return std::string(reinterpret_cast<char*>(hdr), sizeof hdr) + payload;
}

// A session from the Mainhost's address to the service's update library;
// -1 when it was not accepted.
int Attach(const kwnet::HostEntry& from, const kwnet::HostEntry& service) {
  return kwbench::AttachToUpdateLibrary(from.addressBE, service, 600000);
}

struct Service {
  std::string dir, root, cache, update;
  kwnet::HostEntry self, mh;
  pid_t pid = -1;

  bool Start() {
    dir = kwbench::MakeTempFolder("inventory_answer_bench");
    if (dir.empty()) return false;
    root = dir + "/svc";
    cache = root + "/SoftwareCache";
    kwtest::MakeFolders(root);
    self = kwbench::LoopbackHost("svc", "127.0.0.2", 4, false);
    mh = kwbench::LoopbackHost("mh", "127.0.0.7", 1, true);
    pid = kwbench::StartUpdateLibraryService(root, self, kwnet::HostTable::Format({self, mh}),
                                             mh.mangledName);
    return pid > 0;
  }

  ~Service() { kwbench::StopServiceAndRemove(pid, dir, root); }

  // Empty files numbered from..to-1 in the folder of one loose update of the
  // release's OS folder.
  bool AddFiles(size_t from, size_t to) {
    SetOSTypesInfo();
    SetReleasesSupportedOnClient();
    const char* osName = GetOSNameFromId(kOsId);
    if (osName == nullptr) return false;
    std::string folder = cache;
    for (const std::string& part :
         {std::string("KWUpdates"), GetRelNameFromId(kReleaseId), std::string(osName),
          std::string("Updates"), std::string(osName) + "_U_101"}) {
      folder += "/" + part;
      kwtest::MakeFolders(folder);
    }
    kwio::KwFd at(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!at) return false;
    for (size_t i = from; i < to; ++i) {
      const std::string number = std::to_string(i);
      const std::string name = std::string(255 - number.size(), 'n') + number;
      kwio::KwFd f(::openat(at.get(), name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      if (!f) return false;
      // A folder of empty files holds no update: the first file holds a byte.
      if (i == 0 && ::write(f.get(), "u", 1) != 1) return false;
    }
    return true;
  }
};

struct Round {
  double seconds = -1;
  size_t plain = 0, wire = 0, listed = 0;
  long servicePeakKb = 0, ownPeakKb = 0, settledKb = 0;
};

// The files the answer lists: those of every OS of every release.
size_t ListedFiles(const CNMessageBase& answer) {
  size_t listed = 0;
  const CNObjectList* releases =
      answer.getlistobject(UpdatePatches::CacheOpReq::kFieldReleaseFilesList);
  for (size_t r = 0; releases != nullptr && r < releases->size(); ++r) {
    const CNObjectList* oses =
        releases->at(r)->getlistobject(UpdatePatches::FilesForRel::kFieldOsFiles);
    for (size_t o = 0; oses != nullptr && o < oses->size(); ++o) {
      const CNObjectList* files =
          oses->at(o)->getlistobject(UpdatePatches::FilesForOS::kFieldLooseUpdateFiles);
      if (files != nullptr) listed += files->size();
    }
  }
  return listed;
}

std::string InventoryRequest(const Service& svc) {
  UpdatePatches::CacheOpReq request;
  request.setOpJobId(4242);
  request.setCacheOpcode(5);
  request.setCompleteCacheInfo(1);
  UpdatePatches::FilesForRel release;
  release.setReleaseId(kReleaseId);
  UpdatePatches::FilesForOS os;
  os.setOsId(kOsId);
  release.addOsFiles(os);
  request.addReleaseFilesList(release);
  UpdatePatches::RemClientInfo client;
  client.setMangledName(svc.self.mangledName);
  client.setCachePath(svc.cache);
  request.setRemClientInfo(client);
  std::string xml;
  if (kwxml::Encode(request, xml).IsError()) return std::string();
  return xml;
}

// Reads the answer on fd and, when decode is set, decodes it into r; false
// when it did not come whole.
bool ReadAnswer(int fd, Round& r, const std::chrono::steady_clock::time_point& start,
                bool decode = true) {
  uint8_t hdr[kwnet::kFrameHeaderSize];
  kwnet::Frame f;
  std::string why;
  if (!kwbench::ReadExact(fd, hdr, sizeof hdr, 600000) || !kwnet::ParseHeader(hdr, f, why) ||
      f.kind != kwnet::FK_XML)
    return false;
  std::vector<uint8_t> body(f.wireLength);
  std::vector<uint8_t> plain;
  if (!kwbench::ReadExact(fd, body.data(), body.size(), 600000)) return false;
  if (!decode) {
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.wire = f.wireLength;
    return true;
  }
  const bool packed = (f.flags & kwnet::kFlagCompressed) != 0;
  if (packed &&
      !kwnet::DecompressPayload(body.data(), body.size(), kwnet::kMaxXmlAnswer, plain, why))
    return false;
  if (!packed) plain.swap(body);
  std::unique_ptr<CNMessageBase> answer;
  if (plain.empty() ||
      kwxml::DecodeAnswer(reinterpret_cast<const char*>(plain.data()), plain.size(), answer)
          .IsError())
    return false;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.plain = plain.size();
  r.wire = f.wireLength;
  r.listed = ListedFiles(*answer);
  return true;
}

// The Mainhost's inventory request, its answer read and decoded, and the
// service's resident size kSettleSeconds after it.
Round AskInventory(Service& svc) {
  Round r;
  const std::string xml = InventoryRequest(svc);
  if (xml.empty()) return r;
  const std::string service = std::to_string(svc.pid);
  ResetPeak(service);
  ResetPeak("self");
  const auto start = std::chrono::steady_clock::now();
  int fd = Attach(svc.mh, svc.self);
  if (fd < 0) return r;
  if (!kwbench::SendAll(fd, Frame(kwnet::FK_XML, xml)) || !ReadAnswer(fd, r, start)) r.seconds = -1;
  ::close(fd);
  r.servicePeakKb = StatusKb(service, "VmHWM");
  r.ownPeakKb = StatusKb("self", "VmHWM");
  std::this_thread::sleep_for(std::chrono::seconds(kSettleSeconds));
  r.settledKb = StatusKb(service, "VmRSS");
  return r;
}

// k sessions of the Mainhost asking for the inventory at once, their answers
// read whole (not decoded): the time to the last answer, the service's peak
// and its resident size kSettleSeconds after; seconds -1 when an answer did
// not come whole or the answers' frames differ.
Round AskAtOnce(Service& svc, int k) {
  Round r;
  const std::string xml = InventoryRequest(svc);
  if (xml.empty()) return r;
  const std::string service = std::to_string(svc.pid);
  ResetPeak(service);
  const auto start = std::chrono::steady_clock::now();
  std::vector<Round> answers(static_cast<size_t>(k));
  std::vector<std::thread> askers;
  for (int i = 0; i < k; ++i) {
    askers.emplace_back([&svc, &xml, &start, &answers, i] {
      Round& a = answers[static_cast<size_t>(i)];
      const int fd = Attach(svc.mh, svc.self);
      if (fd < 0) return;
      if (!kwbench::SendAll(fd, Frame(kwnet::FK_XML, xml)) || !ReadAnswer(fd, a, start, false))
        a.seconds = -1;
      ::close(fd);
    });
  }
  for (std::thread& t : askers) t.join();
  r.servicePeakKb = StatusKb(service, "VmHWM");
  r.seconds = 0;
  for (const Round& a : answers) {
    if (a.seconds < 0 || a.wire != answers[0].wire) r.seconds = -1;
    if (r.seconds >= 0) r.seconds = std::max(r.seconds, a.seconds);
  }
  r.wire = answers[0].wire;
  std::this_thread::sleep_for(std::chrono::seconds(kSettleSeconds));
  r.settledKb = StatusKb(service, "VmRSS");
  return r;
}

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The service's log threshold (EventManager / nDebugLevel of its registry),
// in force once the service reads it again (at most a second later).
bool SetLogLevel(int level) {
  if (!kwregistry::SeedNumber("EventManager", "nDebugLevel", static_cast<unsigned>(level)))
    return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  return true;
}

// The figures of the rounds of one case, in MB and seconds.
struct Series {
  std::vector<double> seconds, servicePeak, ownPeak, settled;
  Round last;
  std::string load = kwbench::LoadAverage();  // before the case
  long restingKb = 0;

  // Asks rounds times; false when an answer did not come whole (whole says).
  bool Run(Service& svc, int rounds, const std::function<Round()>& ask,
           const std::function<bool(const Round&)>& whole) {
    restingKb = StatusKb(std::to_string(svc.pid), "VmRSS");
    for (int i = 0; i < rounds; ++i) {
      last = ask();
      if (!whole(last)) return false;
      seconds.push_back(last.seconds);
      servicePeak.push_back(Mb(last.servicePeakKb));
      ownPeak.push_back(Mb(last.ownPeakKb));
      settled.push_back(Mb(last.settledKb));
    }
    return true;
  }
};

// One answer at a time, rounds times; the median seconds (-1 when an answer
// did not come whole).
double Measure(Service& svc, size_t files, int rounds, const char* label) {
  Series s;
  if (!s.Run(
          svc, rounds, [&svc] { return AskInventory(svc); },
          [files](const Round& r) { return r.seconds >= 0 && r.listed == files; })) {
    std::printf("%s, %zu files: the answer did not come whole (%zu files listed)\n", label, files,
                s.last.listed);
    return -1;
  }
  std::printf(
      "%s, %zu files of 255-character names: answer %zu bytes, %zu on the wire (%s); %.2f s "
      "from the request to the decoded answer; service resting %.1f MB, peak %.1f MB, %.1f MB "
      "%d s after; Mainhost side peak %.1f MB (medians of %d; load %s / %s)\n",
      label, files, s.last.plain, s.last.wire, s.last.wire < s.last.plain ? "compressed" : "plain",
      Median(s.seconds), Mb(s.restingKb), Median(s.servicePeak), Median(s.settled), kSettleSeconds,
      Median(s.ownPeak), rounds, s.load.c_str(), kwbench::LoadAverage().c_str());
  std::fflush(stdout);
  return Median(s.seconds);
}

// k answers at once, rounds times; the median seconds to the last answer (-1
// when one did not come whole).
double MeasureAtOnce(Service& svc, size_t files, int rounds, int k) {
  Series s;
  if (!s.Run(
          svc, rounds, [&svc, k] { return AskAtOnce(svc, k); },
          [](const Round& r) { return r.seconds >= 0; })) {
    std::printf("%d at once, %zu files: an answer did not come whole\n", k, files);
    return -1;
  }
  std::printf(
      "%d at once, %zu files: %zu bytes on the wire each; %.2f s from the requests to the last "
      "answer read; service resting %.1f MB, peak %.1f MB, %.1f MB %d s after (medians of %d; "
      "load %s / %s)\n",
      k, files, s.last.wire, Median(s.seconds), Mb(s.restingKb), Median(s.servicePeak),
      Median(s.settled), kSettleSeconds, rounds, s.load.c_str(), kwbench::LoadAverage().c_str());
  std::fflush(stdout);
  return Median(s.seconds);
}

// The numbers of a comma-separated list, in ascending order.
std::vector<size_t> List(const char* text) {
  std::set<size_t> numbers;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    const size_t n = std::strtoul(item.c_str(), nullptr, 10);
    if (n > 0) numbers.insert(n);
  }
  return std::vector<size_t>(numbers.begin(), numbers.end());
}

// The counts of the command line (comma-separated) with their tenths, in
// ascending order.
std::vector<size_t> Counts(const char* text) {
  std::set<size_t> counts;
  for (size_t n : List(text)) {
    counts.insert(n);
    if (n / 10 > 0) counts.insert(n / 10);
  }
  return std::vector<size_t>(counts.begin(), counts.end());
}

}  // namespace

// The median seconds of each case and count, for the ratios to the tenth.
using Figures = std::map<std::string, std::map<size_t, double>>;

void RunCases(Service& svc, size_t files, int rounds, const std::string& cases,
              const std::vector<size_t>& atOnce, Figures& figures) {
  if (cases.find("plain") != std::string::npos)
    figures["plain"][files] = Measure(svc, files, rounds, "plain");
  if (cases.find("level10") != std::string::npos) {
    if (SetLogLevel(10)) figures["level 10"][files] = Measure(svc, files, rounds, "level 10");
    SetLogLevel(1);
  }
  if (cases.find("atonce") != std::string::npos)
    for (size_t k : atOnce)
      figures[std::to_string(k) + " at once"][files] =
          MeasureAtOnce(svc, files, rounds, static_cast<int>(k));
}

// Each case's median time at each count against the same case at a tenth of
// that count (the reference of the run).
void PrintRatios(const Figures& figures) {
  for (const auto& [label, byCount] : figures)
    for (const auto& [files, seconds] : byCount) {
      auto tenth = byCount.find(files / 10);
      if (tenth == byCount.end() || seconds <= 0 || tenth->second <= 0) continue;
      std::printf("%s: %zu files %.2f s, %zu files %.2f s: ratio %.2f\n", label.c_str(), files,
                  seconds, tenth->first, tenth->second, seconds / tenth->second);
    }
}

int main(int argc, char** argv) {
  const std::vector<size_t> counts = Counts(argc > 1 ? argv[1] : "200000,700000");
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string cases = argc > 3 ? argv[3] : "plain,level10,atonce";
  const std::vector<size_t> atOnce = List(argc > 4 ? argv[4] : "1,4,8");
  Service svc;
  if (!svc.Start()) {
    std::fprintf(stderr, "the host service did not start (see %s/kwhostd.out)\n", svc.root.c_str());
    return 1;
  }
  std::printf("load %s\n", kwbench::LoadAverage().c_str());
  Figures figures;
  size_t made = 0;
  for (size_t files : counts) {
    if (!svc.AddFiles(made, files)) return 1;
    made = files;
    RunCases(svc, files, rounds, cases, atOnce, figures);
  }
  PrintRatios(figures);
  std::printf("load %s\n", kwbench::LoadAverage().c_str());
  return 0;
}
