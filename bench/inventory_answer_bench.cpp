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
//                          [files a folder of "spread", default 1000]
//
// The cases: "plain", at the default log level; "level10", the same with the
// service's log at level 10 (every message written whole into its log, as an
// operator's detail level asks); "atonce", K = 1, 4 and 8 sessions of the
// Mainhost asking at once, or as many as the fourth argument lists (the
// answers read whole, not decoded; the time to the last answer, the
// service's peak); "refused" (asked only when named), after the counts: an
// answer whose text passes the 256 MiB limit of an answer, which the service
// refuses (error 1, no list): the error the Mainhost reads, the service's
// peak above its rest before the request (and as a multiple of the limit)
// and its resident size 10 s after against that rest; its count of files is
// worked out from the text an entry takes in the answer of its reference
// (at least 80,000 files, answered whole; about 842,000 files then);
// "spread" (asked only when named), after "refused": as many files, the
// update's first in its folder and the others in folders "s<k>" of it,
// 1,000 to a folder or as many as the fifth argument says, so that no
// folder's listing passes the limit and the walk runs until the answer's
// meter stops it; the same figures as "refused", then each round's. Each
// case's lines give the machine's load before and after it.
//
// A host service of this build (the update library under the client keys)
// runs on 127.0.0.2; this process plays the Mainhost (127.0.0.7). Its cache
// holds one loose update of release 15 for OS 3 whose folder holds the files
// (empty but the first, which holds a byte; in "spread", its folders hold
// them but the first); the request asks for the complete cache of that
// release. The reference of the same run: the inventory of a tenth of each count of files. Medians
// of the rounds.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchUtil.h"
#include "InventoryService.h"

namespace {

using kwinventorybench::Attach;
using kwinventorybench::Frame;
using kwinventorybench::ListedFiles;
using kwinventorybench::Mb;
using kwinventorybench::Median;
using kwinventorybench::ResetPeak;
using kwinventorybench::Service;
using kwinventorybench::StatusKb;

// What the service is given after an answer before its memory is read.
constexpr int kSettleSeconds = 10;

struct Round {
  double seconds = -1;
  size_t plain = 0, wire = 0, listed = 0;
  long servicePeakKb = 0, ownPeakKb = 0, settledKb = 0;
  long restKb = 0;        // the service's resident size just before the request
  int64_t errorCode = 0;  // the answer's error code and text
  std::string error;
};

// Reads the answer on fd and, when decode is set, decodes it into r; false
// when it did not come whole.
bool ReadAnswer(int fd, Round& r, const std::chrono::steady_clock::time_point& start,
                bool decode = true) {
  kwinventorybench::ReadFrame frame;
  if (!kwinventorybench::ReadAnswerFrame(fd, frame, decode)) return false;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.wire = frame.wire;
  if (!decode) return true;
  r.plain = frame.plain;
  r.listed = ListedFiles(*frame.answer);
  r.errorCode = frame.answer->getint64(UpdatePatches::CacheOpReq::kFieldErrorCode);
  r.error = frame.answer->getstring(UpdatePatches::CacheOpReq::kFieldErrorMessage);
  return true;
}

// The Mainhost's inventory request, its answer read and decoded, and the
// service's resident size kSettleSeconds after it.
Round AskInventory(Service& svc) {
  Round r;
  const std::string xml = kwinventorybench::InventoryRequest(svc);
  if (xml.empty()) return r;
  const std::string service = std::to_string(svc.pid);
  r.restKb = StatusKb(service, "VmRSS");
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
  const std::string xml = kwinventorybench::InventoryRequest(svc);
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
  // The service's peak and its figure after, each above its rest before the
  // round's request (AskInventory's rounds).
  std::vector<double> aboveRest, settledAboveRest;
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
      aboveRest.push_back(Mb(last.servicePeakKb - last.restKb));
      settledAboveRest.push_back(Mb(last.settledKb - last.restKb));
    }
    return true;
  }
};

// One answer at a time, rounds times; the median seconds (-1 when an answer
// did not come whole), the last round in *last when asked.
double Measure(Service& svc, size_t files, int rounds, const char* label, Round* last = nullptr) {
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
  if (last != nullptr) *last = s.last;
  return Median(s.seconds);
}

// An answer refused for its size, rounds times: what the Mainhost reads (the
// error, no list) and the service's memory against its rest before each
// request; false when no refusal came. what: the case and its files, as its
// line opens; eachRound: a line for each round's figures after it.
bool MeasureRefused(Service& svc, const std::string& what, int rounds, bool eachRound = false) {
  Series s;
  if (!s.Run(
          svc, rounds, [&svc] { return AskInventory(svc); },
          [](const Round& r) { return r.seconds >= 0 && r.errorCode != 0 && r.listed == 0; })) {
    std::printf("%s: no refusal came (error %lld, %zu files listed)\n", what.c_str(),
                static_cast<long long>(s.last.errorCode), s.last.listed);
    return false;
  }
  const double limit = static_cast<double>(kwnet::kMaxXmlAnswer) / (1024.0 * 1024.0);
  std::printf(
      "%s: the Mainhost read error %lld \"%s\", %zu files listed, %zu bytes on "
      "the wire, %.2f s from the request; service resting %.1f MB, peak %.1f MB: %.1f MB above "
      "rest, %.2f times the limit of %.0f MiB; %.1f MB %d s after, %+.1f MB against rest "
      "(medians of %d; load %s / %s)\n",
      what.c_str(), static_cast<long long>(s.last.errorCode), s.last.error.c_str(), s.last.listed,
      s.last.wire, Median(s.seconds), Mb(s.last.restKb), Median(s.servicePeak), Median(s.aboveRest),
      Median(s.aboveRest) / limit, limit, Median(s.settled), kSettleSeconds,
      Median(s.settledAboveRest), rounds, s.load.c_str(), kwbench::LoadAverage().c_str());
  for (size_t i = 0; eachRound && i < s.servicePeak.size(); ++i)
    std::printf("  round %zu: rest %.1f MB, peak %.1f MB above it, %.1f MB %d s after (%+.1f MB)\n",
                i + 1, s.servicePeak[i] - s.aboveRest[i], s.aboveRest[i], s.settled[i],
                kSettleSeconds, s.settledAboveRest[i]);
  std::fflush(stdout);
  return true;
}

// The count of files of the cases "refused" and "spread": the reference of
// the run (at least 80,000 files, or the files made, answered whole), then
// the count of files whose answer passes the limit of an answer by about
// 5 %, from the text an entry takes in the reference's answer; 0 when the
// reference did not come whole.
size_t RefusedCount(Service& svc, size_t& made, int rounds) {
  const size_t reference = std::max<size_t>(made, 80000);
  if (!svc.AddFiles(made, reference)) return 0;
  made = reference;
  Round ref;
  if (Measure(svc, reference, rounds, "refused's reference", &ref) < 0) return 0;
  // The answer's text over its entries: a little over an entry's own share.
  const double perEntry = static_cast<double>(ref.plain) / static_cast<double>(reference);
  const size_t files =
      (static_cast<size_t>(static_cast<double>(kwnet::kMaxXmlAnswer) * 1.05 / perEntry) / 1000 +
       1) *
      1000;
  std::printf("an entry takes %.1f bytes of the answer's text: %zu files make about %.1f MiB\n",
              perEntry, files, perEntry * static_cast<double>(files) / (1024.0 * 1024.0));
  return files;
}

// The case "refused": the files of RefusedCount in the update's folder.
bool RunRefused(Service& svc, size_t& made, size_t files, int rounds) {
  if (files > made && !svc.AddFiles(made, files)) return false;
  made = std::max(made, files);
  return MeasureRefused(svc, "refused, " + std::to_string(files) + " files", rounds);
}

// The case "spread": as many files, the update's first in its folder and
// the others in folders of it, perFolder to a folder (the update's folder
// then holds its first file and the folders alone), so that no listing
// passes the limit and the walk is stopped by the meter.
bool RunSpread(Service& svc, size_t& made, size_t files, size_t perFolder, int rounds) {
  if (!svc.RemoveFiles(1, made) || !svc.AddSpreadFiles(files, perFolder)) return false;
  made = std::min<size_t>(made, 1);
  const size_t folders = (files - 1 + perFolder - 1) / perFolder;
  return MeasureRefused(svc,
                        "spread, " + std::to_string(files) + " files in " +
                            std::to_string(folders) + " folders of " + std::to_string(perFolder),
                        rounds, true);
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
  const size_t perFolder =
      argc > 5 ? std::max<size_t>(1, std::strtoul(argv[5], nullptr, 10)) : 1000;
  Service svc;
  if (!svc.Start("inventory_answer_bench")) {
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
  const bool refused = cases.find("refused") != std::string::npos;
  const bool spread = cases.find("spread") != std::string::npos;
  const size_t refusedFiles = refused || spread ? RefusedCount(svc, made, rounds) : 0;
  if ((refused || spread) && refusedFiles == 0) return 1;
  if (refused && !RunRefused(svc, made, refusedFiles, rounds)) return 1;
  if (spread && !RunSpread(svc, made, refusedFiles, perFolder, rounds)) return 1;
  PrintRatios(figures);
  std::printf("load %s\n", kwbench::LoadAverage().c_str());
  return 0;
}
