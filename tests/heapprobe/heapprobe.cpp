// What large work on many threads leaves in a process, with the C library's
// allocator: sessions on threads of their own, each decoding a large message
// in turn (as the message budget lets them), as the host service does.
//
//   kwheapprobe [--as-is] <threads> <MiB of each decode>
//
// The allocator is set as the host service sets it (KwBoundHeapRetention),
// or with --as-is left as the library starts. Prints
// "rest <kB> peak <kB> after <kB>": the resident set before, at its highest
// (VmHWM) and once every thread has ended. The allocator's settings in the
// environment (GLIBC_TUNABLES) are those the process is started with.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/KwMemoryBudget.h"
#include "support/ProcStatus.h"

namespace {

long StatusKb(const std::string& key) {
  return kwtest::ProcStatusKb(::getpid(), key);
}

// One session: a small allocation when it starts (its thread takes a heap of
// its own), then, in its turn, the decode: the message read into a text of
// its announced length, freed when it is done, and a small result made after
// it that outlives the session (kept: the text's memory lies below it).
void Session(size_t bytes, std::mutex& turn, std::atomic<int>& started,
             std::unique_ptr<std::string>& kept) {
  std::unique_ptr<std::string> greeting(new std::string(200, 'h'));
  ++started;
  std::lock_guard<std::mutex> lock(turn);
  std::string text;
  text.reserve(bytes);
  for (size_t done = 0; done < bytes; done += 64 * 1024) text.append(64 * 1024, ' ');
  if (text.size() != bytes + greeting->size() - 200) std::abort();
  kept.reset(new std::string(200, 'r'));
}

}  // namespace

int main(int argc, char** argv) {
  int arg = 1;
  const bool asIs = argc > arg && std::strcmp(argv[arg], "--as-is") == 0;
  if (asIs) ++arg;
  if (argc != arg + 2) {
    std::fprintf(stderr, "usage: kwheapprobe [--as-is] <threads> <MiB of each decode>\n");
    return 2;
  }
  const int threads = std::atoi(argv[arg]);
  const size_t bytes = static_cast<size_t>(std::atoi(argv[arg + 1])) << 20;
  if (!asIs) KwBoundHeapRetention();
  const long rest = StatusKb("VmRSS");
  std::mutex turn;
  std::atomic<int> started{0};
  std::vector<std::thread> sessions;
  std::vector<std::unique_ptr<std::string>> kept(static_cast<size_t>(threads));
  {
    // Every session has started before the first decodes.
    std::unique_lock<std::mutex> hold(turn);
    for (int i = 0; i < threads; ++i)
      sessions.emplace_back(Session, bytes, std::ref(turn), std::ref(started), std::ref(kept[i]));
    while (started < threads) std::this_thread::yield();
  }
  for (std::thread& t : sessions) t.join();
  std::printf("rest %ld peak %ld after %ld\n", rest, StatusKb("VmHWM"), StatusKb("VmRSS"));
  return 0;
}
