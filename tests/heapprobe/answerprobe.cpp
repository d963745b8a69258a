// What a large answer costs the process that sends it, with the C library's
// allocator set as the host service sets it: an inventory-like answer built
// on threads of their own (as the checksum pool makes a cache's lists), each
// keeping a small block after its part, sent whole as the serving side of a
// session to a peer that reads it, then dropped. With --dump, the answer is
// first written whole into the debug log at level 10 (the log of the host
// root KW_HOST_ROOT names, whose threshold decides whether it is written), as
// the cache operations dump their answers.
//
//   kwanswerprobe [--dump] <files>
//
// Prints "rest <kB> built <kB> peak <kB> after <kB> sent <bytes>": the
// resident set before, with the answer built, at its highest (VmHWM, reset
// once the answer is built) and once the answer is gone; and the bytes the
// peer read.
//
//   kwanswerprobe <files> <answers> [--no-turns]
//
// That many such answers asked at once, each on a thread and a session of its
// own: each takes its turn in the message budget before it is built (as an
// inventory does), or, with --no-turns, is built at once, while a small
// share of the message budget stays held by another session. Prints
// "rest <kB> peak <kB> after <kB> sent <bytes>" (the peak since the start,
// the bytes every peer read).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "patchclient/KwMessageLogText.h"
#include "platform/CKwNetwork.h"
#include "platform/EvDebug.h"
#include "platform/KwMemoryBudget.h"
#include "platform/KwMessages.h"
#include "support/ProcStatus.h"

// The service side of a connection, as the host service makes it.
struct KwNetworkTestAccess {
  static std::unique_ptr<CKwNetwork> Accepted(int fd) {
    CKwNetwork::Peer peer;
    peer.mangledName = "mh.kwtest*mh";
    peer.clientName = "mh";
    peer.address = "127.0.0.7";
    peer.isMainhost = true;
    return std::unique_ptr<CKwNetwork>(new CKwNetwork(fd, peer));
  }
};

namespace {

long StatusKb(const std::string& key) {
  return kwtest::ProcStatusKb(::getpid(), key);
}

constexpr int kBuilders = 4;

// The entries [from, to) of the answer, made on the calling thread, and a
// small block made after them that outlives the answer (what a pool thread
// keeps), so that the entries' memory lies below it in the thread's heap.
void Build(size_t from, size_t to, std::vector<std::unique_ptr<CNMessageBase>>& entries,
           std::unique_ptr<std::string>& kept) {
  for (size_t i = from; i < to; ++i) {
    const std::string number = std::to_string(i);
    auto file = std::make_unique<UpdatePatches::File>();
    file->setName("WinX64_U_101/" + std::string(255 - number.size(), 'n') + number);
    file->setChecksum(std::to_string(i * 2654435761u % 4294967291u));
    entries.push_back(std::move(file));
  }
  kept = std::make_unique<std::string>(200, 'k');
}

// Fills the answer os with the entries of files files.
void FillAnswer(UpdatePatches::FilesForOS& os, size_t files,
                std::vector<std::unique_ptr<std::string>>& kept) {
  std::vector<std::vector<std::unique_ptr<CNMessageBase>>> parts(kBuilders);
  kept.resize(kBuilders);
  std::vector<std::thread> builders;
  for (int t = 0; t < kBuilders; ++t)
    builders.emplace_back(Build, files * t / kBuilders, files * (t + 1) / kBuilders,
                          std::ref(parts[t]), std::ref(kept[t]));
  for (std::thread& t : builders) t.join();
  os.setOsId(3);
  CNObjectList* list = os.makeLooseUpdateFiles();
  list->reserve(files);
  for (auto& part : parts)
    for (auto& file : part) list->push_back(std::move(file));
}

std::unique_ptr<CNMessageBase> BuildAnswer(size_t files,
                                           std::vector<std::unique_ptr<std::string>>& kept) {
  auto os = std::make_unique<UpdatePatches::FilesForOS>();
  FillAnswer(*os, files, kept);
  return std::unique_ptr<CNMessageBase>(std::move(os));
}

// Sends the answer as the serving side of a session to a peer that reads it
// all; the bytes it read, or -1 when the answer was not sent. peakKb: the
// peak of the process once it is sent.
long long SendToAReader(CNMessageBase& answer, long* peakKb = nullptr) {
  int sv[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  size_t read = 0;
  std::thread peer([&] {
    char buffer[64 * 1024];
    ssize_t n;
    while ((n = ::read(sv[1], buffer, sizeof buffer)) > 0) read += static_cast<size_t>(n);
  });
  std::unique_ptr<CKwNetwork> serving = KwNetworkTestAccess::Accepted(sv[0]);
  CTqError sent = serving->SendXMLMessage(&answer, 0, 60);
  if (peakKb != nullptr) *peakKb = StatusKb("VmHWM");
  serving.reset();  // closes the session: the peer reads to its end
  peer.join();
  ::close(sv[1]);
  if (sent.IsError()) {
    std::fprintf(stderr, "the answer was not sent: %s\n", sent.AsString().c_str());
    return -1;
  }
  return static_cast<long long>(read);
}

// Answers asked at once: each built in its turn (or at once), sent, dropped.
// A small message of another session is held throughout (as the service's
// sessions hold theirs), so the budget never stands empty: each answer's
// memory goes back to the system as the answer goes.
int AnswersAtOnce(size_t files, int answers, bool turns) {
  KwBudgetHold other;
  other.TakeNow(KwMessageBudget(), 64 * 1024);
  const long rest = StatusKb("VmRSS");
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  std::vector<long long> sent(answers, -1);
  // What the builders keep after each answer, until the end.
  std::vector<std::vector<std::unique_ptr<std::string>>> kept(answers);
  std::vector<std::thread> askers;
  for (int a = 0; a < answers; ++a)
    askers.emplace_back([&, a] {
      auto answer = std::make_unique<UpdatePatches::FilesForOS>();
      if (turns && !answer->takeAnswerTurn(KwMessageBudget(), -1)) return;
      // A turn in the share kept for small answers is no place for one whose
      // names alone pass it: as an inventory does, it waits for the room.
      const size_t share = turns ? answer->answerShareLimit() : 0;
      if (share != 0 && files * 255 > share && !answer->answerPastShare(-1)) return;
      FillAnswer(*answer, files, kept[a]);
      answer->answerGathered();
      sent[a] = SendToAReader(*answer);
    });
  for (std::thread& t : askers) t.join();
  const long peak = StatusKb("VmHWM");
  const long after = StatusKb("VmRSS");
  long long total = 0;
  for (long long s : sent) {
    if (s < 0) return 1;
    total += s;
  }
  std::printf("rest %ld peak %ld after %ld sent %lld\n", rest, peak, after, total);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool dump = argc == 3 && std::string(argv[1]) == "--dump";
  const bool atOnce = !dump && (argc == 3 || (argc == 4 && std::string(argv[3]) == "--no-turns"));
  if (argc != 2 && !dump && !atOnce) {
    std::fprintf(stderr,
                 "usage: kwanswerprobe [--dump] <files> | kwanswerprobe <files> <answers> "
                 "[--no-turns]\n");
    return 2;
  }
  const size_t files = std::strtoul(argv[dump ? 2 : 1], nullptr, 10);
  KwBoundHeapRetention();
  if (atOnce) return AnswersAtOnce(files, std::atoi(argv[2]), argc == 3);
  const long rest = StatusKb("VmRSS");
  std::vector<std::unique_ptr<std::string>> kept;
  std::unique_ptr<CNMessageBase> answer = BuildAnswer(files, kept);
  const long built = StatusKb("VmRSS");
  { std::ofstream("/proc/self/clear_refs") << "5"; }

  if (dump) {
    EvDebug log;
    if (!KwLogMessageText(log, "GetCacheInfo", 10, 0, "Cache operation response is [", *answer,
                          "]")) {
      std::fprintf(stderr, "the answer was not written into the log\n");
      return 1;
    }
  }
  long peak = -1;
  const long long read = SendToAReader(*answer, &peak);
  answer.reset();
  const long after = StatusKb("VmRSS");
  if (read < 0) return 1;
  std::printf("rest %ld built %ld peak %ld after %ld sent %lld\n", rest, built, peak, after, read);
  return 0;
}
