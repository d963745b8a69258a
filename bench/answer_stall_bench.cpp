// Answers beside stalled and slow peers, in this process over TCP on
// loopback (not timed tests: figures to set beside a reference of the same
// run).
//
//   answer_stall_bench [stallers[,stallers...]] [rounds] [rates]
//
// Case "beside stalled": that many listed peers (default 1 and 4) each have
// an answer in flight that fills the answers' room (the room is made one
// byte, so that an answer of 600 KB stands for one larger than the 80 MiB of
// the service) and read none of it; then another listed peer asks a small
// answer (two entries, about 600 bytes of text): the time from its asking
// (its turn) to its answer read whole. Reference: the same with no share
// kept for small answers (the rule before it), where the small answer waits
// for the stall limit (UpdateFlags / nAnswerStallTimeOutInSec, 120 s of host
// time). Host time runs ten times faster (a stall is 12 s of real time); the
// figures are given in host seconds as well.
//
// Case "slow reader": an answer of about 9 MB sent to a peer reading at each
// rate (KiB a second of host time; default 4 and 8, the rates peers were
// ended at before), with the send buffer the system grows: the outcome (the
// whole answer, or the line it was ended with) and the host seconds it took.
// Host time runs a hundred times faster.
//
// The load average is printed before and after each case.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchUtil.h"
#include "platform/CKwNetwork.h"
#include "platform/KwClock.h"
#include "platform/KwFrame.h"
#include "platform/KwMemoryBudget.h"
#include "platform/KwMessages.h"
#include "support/ApplianceAnswer.h"
#include "support/LoopbackConnection.h"
#include "support/SessionPair.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads one frame from fd at rate bytes a second of host time (0: at once);
// the payload bytes read.
size_t ReadFrame(int fd, size_t rate) {
  uint8_t hdr[kwnet::kFrameHeaderSize];
  if (!kwbench::ReadExact(fd, hdr, sizeof hdr, 600000)) return 0;
  kwnet::Frame frame;
  std::string why;
  if (!kwnet::ParseHeader(hdr, frame, why)) return 0;
  // Pieces of a tenth of the rate, each after a tenth of a second.
  const size_t pieceBytes = rate == 0 ? 64 * 1024 : std::max<size_t>(rate / 10, 1);
  std::vector<uint8_t> piece(pieceBytes);
  size_t read = 0;
  while (read < frame.wireLength) {
    if (rate != 0) kwclock::SleepMs(100);
    const ssize_t n = ::recv(fd, piece.data(), std::min(frame.wireLength - read, piece.size()), 0);
    if (n <= 0) break;
    read += static_cast<size_t>(n);
  }
  return read;
}

// A serving session of a listed peer (its address) on a fresh connection;
// peerFd: the peer's side. small: buffers small enough that an answer of
// 600 KB does not fit them (else the system's).
std::unique_ptr<CKwNetwork> Session(const std::string& address, int& peerFd, bool small = false) {
  int servingFd = -1;
  if (!kwtest::LoopbackConnection(small ? 16384 : 0, small ? 4096 : 0, servingFd, peerFd))
    return nullptr;
  return KwNetworkTestAccess::Accepted(servingFd, address, false);
}

// One round of "beside stalled": real seconds from the small answer's asking
// to its last byte read; -1 when it did not come.
double BesideStalled(int stallers) {
  KwMemoryBudget& budget = KwMessageBudget();
  struct Staller {
    std::unique_ptr<CKwNetwork> session;
    std::unique_ptr<CNMessageBase> answer;
    int peerFd = -1;
    std::thread sending;
  };
  std::vector<Staller> all(stallers);
  for (int i = 0; i < stallers; ++i) {
    Staller& s = all[i];
    const std::string address = "127.0.0." + std::to_string(10 + i);
    s.session = Session(address, s.peerFd, true);
    s.answer = kwtest::ApplianceAnswer(2000);
    KwBudgetParty party{address, false};
    KwAnswerRefusal why = KwAnswerRefusal::kNone;
    if (!s.session || !s.answer->takeAnswerTurn(budget, -1, party, why)) return -1;
    s.answer->answerGathered();
    s.sending = std::thread([&s] { s.session->SendXMLMessage(s.answer.get(), 0, 100000); });
  }
  int peerFd = -1;
  std::unique_ptr<CKwNetwork> session = Session("127.0.0.200", peerFd);
  const auto asked = Clock::now();
  std::unique_ptr<CNMessageBase> small = kwtest::ApplianceAnswer(2);
  KwAnswerRefusal why = KwAnswerRefusal::kNone;
  double seconds = -1;
  if (session && small->takeAnswerTurn(budget, -1, KwBudgetParty{"127.0.0.200", false}, why)) {
    small->answerGathered();
    std::thread sending([&] { session->SendXMLMessage(small.get(), 0, 600); });
    if (ReadFrame(peerFd, 0) > 0)
      seconds = std::chrono::duration<double>(Clock::now() - asked).count();
    sending.join();
  }
  small.reset();
  ::close(peerFd);
  for (Staller& s : all) {
    s.sending.join();
    s.answer.reset();
    ::close(s.peerFd);
  }
  return seconds;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

void SlowReader(size_t kib) {
  kwclock::SetScale(0.01);
  int peerFd = -1;
  std::unique_ptr<CKwNetwork> session = Session("127.0.0.201", peerFd);
  std::unique_ptr<CNMessageBase> answer = kwtest::ApplianceAnswer(30000);
  CTqError sent;
  const auto begun = Clock::now();
  std::thread sending([&] { sent = session->SendXMLMessage(answer.get(), 0, 1000000); });
  const size_t read = ReadFrame(peerFd, kib * 1024);
  sending.join();
  const double host = std::chrono::duration<double>(Clock::now() - begun).count() / 0.01;
  std::printf("  %zu KiB/s: %zu bytes read in %.0f s of host time: %s\n", kib, read, host,
              sent.IsError() ? sent.AsString().c_str() : "the whole answer");
  ::close(peerFd);
}

std::vector<int> Numbers(const char* text, std::vector<int> fallback) {
  if (text == nullptr) return fallback;
  std::vector<int> out;
  for (const char* p = text; *p != '\0';) {
    out.push_back(std::atoi(p));
    while (*p != '\0' && *p != ',') ++p;
    if (*p == ',') ++p;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<int> stallers = Numbers(argc > 1 ? argv[1] : nullptr, {1, 4});
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::vector<int> rates = Numbers(argc > 3 ? argv[3] : nullptr, {4, 8});
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string root = kwbench::MakeTempFolder("answer_stall_bench");
  ::setenv("KW_HOST_ROOT", root.c_str(), 1);
  KwMemoryBudget& budget = KwMessageBudget();
  budget.SetAnswerRoom(1);
  std::printf("beside stalled (load %s): the small answer's time, medians of %d\n",
              kwbench::LoadAverage().c_str(), rounds);
  for (int n : stallers) {
    for (const bool share : {true, false}) {
      kwclock::SetScale(0.1);
      budget.SetAnswerShare(share ? kAnswerShare : 0);
      std::vector<double> times;
      for (int r = 0; r < rounds; ++r) times.push_back(BesideStalled(n));
      const double median = Median(times);
      std::printf("  %d stalled, %s: %.4f s real (%.3f s of host time)\n", n,
                  share ? "share kept for small answers" : "no share (reference)", median,
                  median / 0.1);
    }
  }
  budget.SetAnswerShare(kAnswerShare);
  budget.SetAnswerRoom(kAnswerRoom);
  std::printf("slow reader (load %s):\n", kwbench::LoadAverage().c_str());
  for (int kib : rates) SlowReader(static_cast<size_t>(kib));
  std::printf("load after: %s\n", kwbench::LoadAverage().c_str());
  kwbench::RemoveBenchTree(root);
  return 0;
}
