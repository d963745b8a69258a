// The host service's memory under hostile sessions: the figures of the
// service process (its resident set from /proc) while peers hold the largest
// frames half-way, and after they have gone.
//
//   frame_memory_bench [xml|legacy|compressed|objects|mainhost|all] [hold seconds, default 20]
//                      [rounds of compressed, default 3]
//
// A host service of this build (the update library under the client keys)
// runs on 127.0.0.2; the host table lists four peers (127.0.0.3 to .6) and a
// Mainhost (127.0.0.7) whose service does not run. This process plays them:
//   xml      64 sessions, 16 from each peer, each sending an XML frame of the
//            largest size all but its last byte, held for the hold time;
//   legacy   the same with legacy frames of the largest size;
//   compressed 80 sessions, 4 from each of 20 more listed peers (127.0.0.10
//            to .29), each sending a GetFTPFileListReq of 16 MiB (its tag and a
//            comment of white space) compressed to about 16 KiB and reading its answer;
//            rounds of them (the third argument, default 3), each with its
//            peak and the resident set 10 s after its peers closed; medians;
//   objects  one request of 499,000 objects from the Mainhost's address,
//            whose peer closes at once; the time until the service is back
//            to its resting threads is shown.
// For each: the resting figure, the peak (VmHWM, reset before the run) and
// the resident set 10 s after the peers closed.
//   mainhost the Mainhost's request of 300 KiB (a list of registry reads,
//            plain and compressed), each on a session of its own, timed from
//            the connect to the whole answer: 15 times on the idle service
//            (the reference), then while sessions hold the header and one
//            byte of the largest XML frame: 5 from one address, then 16 from
//            each of the four; medians, and held / idle.
// With KW_BENCH_KEEP set, the host root (its logs) is kept.
#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "BenchUtil.h"
#include "platform/KwFrame.h"
#include "platform/KwMessages.h"
#include "platform/kwsRecords.h"
#include "tests/support/SetUpFiles.h"

namespace {

const char* const kPeerAddresses[] = {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
const int kSessionsPerPeer = 16;
// The peers of the compressed frames: 127.0.0.10 to 127.0.0.29.
const int kCompressedPeers = 20;
const int kCompressedSessionsPerPeer = 4;
std::string CompressedPeerAddress(int i) {
  return "127.0.0." + std::to_string(10 + i);
}

long StatusKb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, key.size() + 1, key + ":") == 0)
      return std::stol(line.substr(key.size() + 1));
  return -1;
}

void ResetPeak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
}

double Mb(long kb) {
  return static_cast<double>(kb) / 1024.0;
}

std::string FrameHeader(uint8_t kind, uint32_t msgId, size_t length) {
  uint8_t hdr[kwnet::kFrameHeaderSize];
  kwnet::PutHeader(hdr, kind, 0, 0, msgId, static_cast<uint32_t>(length));
  return std::string(reinterpret_cast<char*>(hdr), sizeof hdr);
}

// A session from the address to the service, attached to the update
// library; -1 when it was not accepted.
int Attach(const char* from, const kwnet::HostEntry& service) {
  return kwbench::AttachToUpdateLibrary(kwbench::Addr(from), service, 20000);
}

struct Service {
  std::string dir, root;
  kwnet::HostEntry self;
  pid_t pid = -1;

  bool Start() {
    dir = kwbench::MakeTempFolder("frame_memory_bench");
    if (dir.empty()) return false;
    root = dir + "/svc";
    kwtest::MakeFolders(root);
    self = kwbench::LoopbackHost("svc", "127.0.0.2", 4, false);
    std::vector<kwnet::HostEntry> hosts = {self, kwbench::LoopbackHost("mh", "127.0.0.7", 1, true)};
    for (int i = 0; i < 4; ++i)
      hosts.push_back(
          kwbench::LoopbackHost("peer" + std::to_string(i + 1), kPeerAddresses[i], 4, false));
    for (int i = 0; i < kCompressedPeers; ++i) {
      const std::string address = CompressedPeerAddress(i);
      hosts.push_back(
          kwbench::LoopbackHost("zpeer" + std::to_string(i + 1), address.c_str(), 4, false));
    }
    pid = kwbench::StartUpdateLibraryService(root, self, kwnet::HostTable::Format(hosts),
                                             hosts[1].mangledName);
    return pid > 0;
  }

  ~Service() { kwbench::StopServiceAndRemove(pid, dir, root); }

  long Kb(const char* key) const { return StatusKb(pid, key); }
};

// Hostile sessions: each sends the header of a frame of the largest size of
// its kind and all of the payload but the last byte, then holds.
void HoldFrames(Service& svc, uint8_t kind, uint32_t msgId, size_t length, int holdSec) {
  const long resting = svc.Kb("VmRSS");
  ResetPeak(svc.pid);
  struct Hostile {
    int fd;
    size_t left;
  };
  std::vector<Hostile> sessions;
  for (const char* from : kPeerAddresses)
    for (int i = 0; i < kSessionsPerPeer; ++i) {
      int fd = Attach(from, svc.self);
      if (fd < 0) continue;
      kwbench::SendAll(fd, FrameHeader(kind, msgId, length));
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      sessions.push_back({fd, length - 1});
    }
  static const std::vector<char> zeros(1 << 20, '\0');
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(holdSec);
  long peak = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::vector<pollfd> p;
    for (const Hostile& h : sessions)
      if (h.fd >= 0 && h.left > 0) p.push_back({h.fd, POLLOUT, 0});
    if (!p.empty())
      ::poll(p.data(), p.size(), 100);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (Hostile& h : sessions) {
      if (h.fd < 0 || h.left == 0) continue;
      ssize_t n =
          ::send(h.fd, zeros.data(), std::min(h.left, zeros.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) h.left -= static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        ::close(h.fd);
        h.fd = -1;
      }
    }
    peak = std::max(peak, svc.Kb("VmHWM"));
  }
  peak = std::max(peak, svc.Kb("VmHWM"));
  for (Hostile& h : sessions)
    if (h.fd >= 0) ::close(h.fd);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  std::printf(
      "%-7s %zu sessions held for %d s: resting %.1f MB, peak %.1f MB, "
      "10 s after they closed %.1f MB\n",
      kwnet::KindName(kind), sessions.size(), holdSec, Mb(resting), Mb(peak), Mb(svc.Kb("VmRSS")));
}

double Median(std::vector<double> v);

// The compressed frame of a GetFTPFileListReq of 16 MiB: its tag and a
// comment of white space.
std::string CompressedFileListFrame() {
  char tag[16];
  std::snprintf(tag, sizeof tag, "0x%08x", UpdatePatches::GetFTPFileListReq::kTag);
  const std::string head = "<msg tag=\"" + std::string(tag) + "\"><!--";
  const std::string tail = "--></msg>";
  std::string text = head;
  text.resize(kwnet::kMaxXmlPayload - tail.size(), ' ');
  text += tail;
  std::vector<uint8_t> packed;
  if (!kwnet::CompressPayload(reinterpret_cast<const uint8_t*>(text.data()), text.size(), packed,
                              9))
    return "";
  uint8_t hdr[kwnet::kFrameHeaderSize];
  kwnet::PutHeader(hdr, kwnet::FK_XML, kwnet::kFlagCompressed, 0, 0,
                   static_cast<uint32_t>(packed.size()));
  return std::string(reinterpret_cast<char*>(hdr), sizeof hdr) +
         std::string(packed.begin(), packed.end());
}

// Rounds of 80 sessions sending the compressed frame at once and reading
// their answers; the figures of each round and their medians.
void CompressedFrames(Service& svc, int rounds) {
  const std::string frame = CompressedFileListFrame();
  if (frame.empty()) {
    std::printf("compressed: the frame could not be made\n");
    return;
  }
  const long resting = svc.Kb("VmRSS");
  std::vector<double> peaks, afters;
  for (int round = 0; round < rounds; ++round) {
    ResetPeak(svc.pid);
    std::vector<int> fds;
    for (int p = 0; p < kCompressedPeers; ++p)
      for (int i = 0; i < kCompressedSessionsPerPeer; ++i) {
        int fd = Attach(CompressedPeerAddress(p).c_str(), svc.self);
        if (fd >= 0) fds.push_back(fd);
      }
    for (int fd : fds) kwbench::SendAll(fd, frame);
    const auto start = std::chrono::steady_clock::now();
    size_t answered = 0;
    long peak = 0;
    for (int fd : fds) {
      uint8_t reply[kwnet::kFrameHeaderSize];
      kwnet::Frame f;
      std::string why;
      if (kwbench::ReadExact(fd, reply, sizeof reply, 20000) && kwnet::ParseHeader(reply, f, why) &&
          f.kind == kwnet::FK_XML) {
        std::vector<char> body(f.wireLength);
        if (kwbench::ReadExact(fd, body.data(), body.size(), 20000)) ++answered;
      }
      peak = std::max(peak, svc.Kb("VmHWM"));
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int fd : fds) ::close(fd);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    peak = std::max(peak, svc.Kb("VmHWM"));
    const long after = svc.Kb("VmRSS");
    std::printf(
        "compressed round %d: %zu sessions from %d addresses, %zu answered in %.1f s: resting "
        "%.1f MB, peak %.1f MB, 10 s after they closed %.1f MB\n",
        round + 1, fds.size(), kCompressedPeers, answered, seconds, Mb(resting), Mb(peak),
        Mb(after));
    peaks.push_back(Mb(peak));
    afters.push_back(Mb(after));
  }
  std::printf(
      "compressed frames of 16 MiB (%zu bytes on the wire): resting %.1f MB, peak %.1f MB, "
      "after %.1f MB (medians of %d rounds), load %s\n",
      frame.size() - kwnet::kFrameHeaderSize, Mb(resting), Median(peaks), Median(afters), rounds,
      kwbench::LoadAverage().c_str());
}

// One request of 499,000 objects from the Mainhost's address; the peer
// closes as soon as it is sent.
void ManyObjects(Service& svc) {
  const long resting = svc.Kb("VmRSS");
  const long threads = svc.Kb("Threads");
  ResetPeak(svc.pid);
  char tag[16];
  std::snprintf(tag, sizeof tag, "0x%08x", UpdatePatches::PerformRegKeyOperation::kTag);
  std::string text = "<msg tag=\"" + std::string(tag) + "\"><lo id=\"0x652f77\">";
  std::snprintf(tag, sizeof tag, "0x%08x", UpdatePatches::RegKeyOperation::kTag);
  const std::string item = "<m tag=\"" + std::string(tag) + "\"/>";
  for (int i = 0; i < 499000; ++i) text += item;
  text += "</lo></msg>";
  int fd = Attach("127.0.0.7", svc.self);
  if (fd < 0 || !kwbench::SendAll(fd, FrameHeader(kwnet::FK_XML, 0, text.size()) + text)) {
    std::printf("objects: the request could not be sent\n");
    return;
  }
  ::close(fd);
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  while (svc.Kb("Threads") > threads &&
         std::chrono::steady_clock::now() - start < std::chrono::minutes(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double busy =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak = svc.Kb("VmHWM");
  std::this_thread::sleep_for(std::chrono::seconds(10));
  std::printf(
      "objects 1 request of 499,000 objects (%zu bytes): resting %.1f MB, peak %.1f MB, "
      "session served %.1f s after its peer closed, 10 s later %.1f MB\n",
      text.size(), Mb(resting), Mb(peak), busy, Mb(svc.Kb("VmRSS")));
}

// The Mainhost's request: registry reads of the appliance-sync values, in
// XML of at least 300 KiB.
std::string MainhostRequest() {
  UpdatePatches::PerformRegKeyOperation request;
  request.makeOperations();
  std::string xml;
  while (xml.size() < 300u * 1024) {
    for (int i = 0; i < 256; ++i) {
      UpdatePatches::RegKeyOperation item;
      UpdatePatches::RegKey* key = item.makeRegKey();
      key->setSection("Holdwright");
      key->setKeyName("sStratolithUpgradeInProgress");
      key->setKeyType(2);
      item.setOperation(1);
      request.addOperations(item);
    }
    if (kwxml::Encode(request, xml).IsError()) return "";
  }
  return xml;
}

// Seconds from the Mainhost's connect to the whole answer of its request
// (-1 when it was not answered with an XML message).
double TimeMainhostRequest(Service& svc, const std::string& xml, bool compressed) {
  std::vector<uint8_t> payload(xml.begin(), xml.end());
  uint16_t flags = 0;
  if (compressed) {
    std::vector<uint8_t> packed;
    if (!kwnet::CompressPayload(payload.data(), payload.size(), packed, 1)) return -1;
    payload.swap(packed);
    flags = kwnet::kFlagCompressed;
  }
  uint8_t hdr[kwnet::kFrameHeaderSize];
  kwnet::PutHeader(hdr, kwnet::FK_XML, flags, 0, 0, static_cast<uint32_t>(payload.size()));
  const std::string frame = std::string(reinterpret_cast<char*>(hdr), sizeof hdr) +
                            std::string(payload.begin(), payload.end());
  const auto start = std::chrono::steady_clock::now();
  int fd = Attach("127.0.0.7", svc.self);
  if (fd < 0) return -1;
  double seconds = -1;
  uint8_t reply[kwnet::kFrameHeaderSize];
  kwnet::Frame f;
  std::string why;
  if (kwbench::SendAll(fd, frame) && kwbench::ReadExact(fd, reply, sizeof reply, 20000) &&
      kwnet::ParseHeader(reply, f, why) && f.kind == kwnet::FK_XML) {
    std::vector<char> body(f.wireLength);
    if (kwbench::ReadExact(fd, body.data(), body.size(), 20000))
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  ::close(fd);
  return seconds;
}

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The Mainhost's request 15 times each way; the medians (plain, compressed).
std::pair<double, double> MainhostMedians(Service& svc, const std::string& xml) {
  std::vector<double> plain, packed;
  for (int i = 0; i < 15; ++i) {
    plain.push_back(TimeMainhostRequest(svc, xml, false));
    packed.push_back(TimeMainhostRequest(svc, xml, true));
  }
  const bool failed = std::count(plain.begin(), plain.end(), -1.0) +
                          std::count(packed.begin(), packed.end(), -1.0) >
                      0;
  if (failed) std::printf("  some requests were not answered\n");
  return {Median(plain), Median(packed)};
}

void MainhostBesideHeldHeaders(Service& svc) {
  const std::string xml = MainhostRequest();
  if (xml.empty()) {
    std::printf("mainhost: the request could not be made\n");
    return;
  }
  std::pair<double, double> idle = MainhostMedians(svc, xml);
  std::printf(
      "mainhost request of %zu bytes, idle service: plain %.4f s, compressed %.4f s (medians of "
      "15)\n",
      xml.size(), idle.first, idle.second);
  struct Round {
    const char* what;
    size_t addresses;
    int each;
  } rounds[] = {{"5 header-only frames of 16 MiB from one address", 1, 5},
                {"64 header-only frames of 16 MiB from four addresses", 4, kSessionsPerPeer}};
  for (const Round& round : rounds) {
    std::vector<int> held;
    for (size_t a = 0; a < round.addresses; ++a)
      for (int i = 0; i < round.each; ++i) {
        int fd = Attach(kPeerAddresses[a], svc.self);
        if (fd < 0) continue;
        kwbench::SendAll(
            fd, FrameHeader(kwnet::FK_XML, 0, kwnet::kMaxXmlPayload) + std::string(1, '<'));
        held.push_back(fd);
      }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::pair<double, double> busy = MainhostMedians(svc, xml);
    // Still held: no session was ended by the service.
    size_t open = 0;
    for (int fd : held) {
      struct pollfd p {
        fd, POLLIN, 0
      };
      open += ::poll(&p, 1, 0) == 0;
    }
    std::printf(
        "%s (%zu held, %zu still open after): plain %.4f s (%.2fx idle), compressed %.4f s "
        "(%.2fx idle)\n",
        round.what, held.size(), open, busy.first, busy.first / idle.first, busy.second,
        busy.second / idle.second);
    for (int fd : held) ::close(fd);
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "all";
  const int holdSec = argc > 2 ? std::atoi(argv[2]) : 20;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  Service svc;
  if (!svc.Start()) {
    std::fprintf(stderr, "the host service did not start (see %s/kwhostd.out)\n", svc.root.c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf("load %s\n", kwbench::LoadAverage().c_str());
  if (what == "xml" || what == "all")
    HoldFrames(svc, kwnet::FK_XML, 0, kwnet::kMaxXmlPayload, holdSec);
  if (what == "legacy" || what == "all")
    HoldFrames(svc, kwnet::FK_XDR, KWSP_LOCALSPDATA_REQ, kwnet::kMaxXdrPayload, holdSec);
  if (what == "compressed" || what == "all") CompressedFrames(svc, rounds);
  if (what == "objects" || what == "all") ManyObjects(svc);
  if (what == "mainhost" || what == "all") MainhostBesideHeldHeaders(svc);
  return 0;
}
