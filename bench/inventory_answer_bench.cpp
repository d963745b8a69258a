// The Mainhost's inventory request (a cache operation, opcode 5) to a cache
// host whose software cache holds many files of 255-character names: the
// time from the request to the decoded answer, its size plain and on the
// wire, and the peak memory of the serving host service (VmHWM of kwhostd)
// and of this process (the Mainhost's side: the answer read, inflated and
// decoded).
//
//   inventory_answer_bench [files, default 200000] [rounds, default 3]
//
// A host service of this build (the update library under the client keys)
// runs on 127.0.0.2; this process plays the Mainhost (127.0.0.7). Its cache
// holds empty files in KWAppliance/Unix. The reference of the same run: the
// inventory of a tenth of the files, whose answer fits a frame uncompressed.
// Medians of the rounds.
#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "BenchUtil.h"
#include "platform/KwFd.h"
#include "platform/KwFrame.h"
#include "platform/KwMessages.h"
#include "platform/XMLEncoder.h"

namespace {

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
  std::string dir, root, cache;
  kwnet::HostEntry self, mh;
  pid_t pid = -1;

  bool Start() {
    dir = kwbench::MakeTempFolder("inventory_answer_bench");
    if (dir.empty()) return false;
    root = dir + "/svc";
    cache = root + "/SoftwareCache";
    kwhost::EnsureDir(root);
    self = kwbench::LoopbackHost("svc", "127.0.0.2", 4, false);
    mh = kwbench::LoopbackHost("mh", "127.0.0.7", 1, true);
    pid = kwbench::StartUpdateLibraryService(root, self, kwnet::HostTable::Format({self, mh}),
                                             mh.mangledName);
    return pid > 0;
  }

  ~Service() { kwbench::StopServiceAndRemove(pid, dir, root); }

  // Empty files numbered from..to-1 in the cache's Unix appliance folder.
  bool AddFiles(size_t from, size_t to) {
    const std::string folder = cache + "/KWAppliance/Unix";
    kwhost::EnsureDir(cache + "/KWAppliance");
    kwhost::EnsureDir(folder);
    kwio::KwFd at(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!at) return false;
    for (size_t i = from; i < to; ++i) {
      const std::string number = std::to_string(i);
      const std::string name = std::string(255 - number.size(), 'n') + number;
      kwio::KwFd f(::openat(at.get(), name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      if (!f) return false;
    }
    return true;
  }
};

struct Round {
  double seconds = -1;
  size_t plain = 0, wire = 0, listed = 0;
  long servicePeakKb = 0, ownPeakKb = 0;
};

// The Mainhost's complete inventory request, its answer read and decoded.
Round AskInventory(Service& svc) {
  Round r;
  UpdatePatches::CacheOpReq request;
  request.setOpJobId(4242);
  request.setCacheOpcode(5);
  request.setCompleteCacheInfo(1);
  request.makeReleaseFilesList();
  UpdatePatches::RemClientInfo client;
  client.setMangledName(svc.self.mangledName);
  client.setCachePath(svc.cache);
  request.setRemClientInfo(client);
  std::string xml;
  if (kwxml::Encode(request, xml).IsError()) return r;
  const std::string service = std::to_string(svc.pid);
  ResetPeak(service);
  ResetPeak("self");
  const auto start = std::chrono::steady_clock::now();
  int fd = Attach(svc.mh, svc.self);
  if (fd < 0) return r;
  uint8_t hdr[kwnet::kFrameHeaderSize];
  kwnet::Frame f;
  std::string why;
  if (kwbench::SendAll(fd, Frame(kwnet::FK_XML, xml)) &&
      kwbench::ReadExact(fd, hdr, sizeof hdr, 600000) && kwnet::ParseHeader(hdr, f, why) &&
      f.kind == kwnet::FK_XML) {
    std::vector<uint8_t> body(f.wireLength);
    std::vector<uint8_t> plain;
    if (kwbench::ReadExact(fd, body.data(), body.size(), 600000)) {
      const bool packed = (f.flags & kwnet::kFlagCompressed) != 0;
      if (packed &&
          !kwnet::DecompressPayload(body.data(), body.size(), kwnet::kMaxXmlAnswer, plain, why))
        plain.clear();
      if (!packed) plain.swap(body);
      std::unique_ptr<CNMessageBase> answer;
      if (!plain.empty() &&
          !kwxml::DecodeAnswer(reinterpret_cast<const char*>(plain.data()), plain.size(), answer)
               .IsError()) {
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        r.plain = plain.size();
        r.wire = f.wireLength;
        const CNObjectList* perOs =
            answer->getlistobject(UpdatePatches::CacheOpReq::kFieldApplianceFilesPerOS);
        for (size_t i = 0; perOs != nullptr && i < perOs->size(); ++i) {
          UpdatePatches::ApplianceFilesInfo info(*perOs->at(i));
          if (info.getFiles() != nullptr) r.listed += info.getFiles()->size();
        }
      }
    }
  }
  ::close(fd);
  r.servicePeakKb = StatusKb(service, "VmHWM");
  r.ownPeakKb = StatusKb("self", "VmHWM");
  return r;
}

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Measure(Service& svc, size_t files, int rounds) {
  std::vector<double> seconds, servicePeak, ownPeak;
  Round last;
  const long resting = StatusKb(std::to_string(svc.pid), "VmRSS");
  for (int i = 0; i < rounds; ++i) {
    last = AskInventory(svc);
    if (last.seconds < 0 || last.listed != files) {
      std::printf("%zu files: the answer did not come whole (%zu files listed)\n", files,
                  last.listed);
      return;
    }
    seconds.push_back(last.seconds);
    servicePeak.push_back(Mb(last.servicePeakKb));
    ownPeak.push_back(Mb(last.ownPeakKb));
  }
  std::printf(
      "%zu files of 255-character names: answer %zu bytes, %zu on the wire (%s); %.2f s from "
      "the request to the decoded answer; service resting %.1f MB, peak %.1f MB; Mainhost "
      "side peak %.1f MB (medians of %d)\n",
      files, last.plain, last.wire, last.wire < last.plain ? "compressed" : "plain",
      Median(seconds), Mb(resting), Median(servicePeak), Median(ownPeak), rounds);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  Service svc;
  if (!svc.Start()) {
    std::fprintf(stderr, "the host service did not start (see %s/kwhostd.out)\n", svc.root.c_str());
    return 1;
  }
  std::printf("load %s\n", kwbench::LoadAverage().c_str());
  const size_t reference = files / 10;
  if (!svc.AddFiles(0, reference)) return 1;
  Measure(svc, reference, rounds);
  if (!svc.AddFiles(reference, files)) return 1;
  Measure(svc, files, rounds);
  std::printf("load %s\n", kwbench::LoadAverage().c_str());
  return 0;
}
