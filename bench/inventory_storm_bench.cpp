// The Mainhost's complete inventory of a cache whose update folder holds,
// beside its files, the first of a chain of links whose every text descends
// a deep tree of folders and climbs back (so that every reach through the
// chain walks far), while other processes rename their own files inside the
// cache in a loop (each rename makes the kernel's resolution of a climb
// answer EAGAIN): the time from the request to the decoded answer against
// the same inventory without the renames, in the same run.
//
//   inventory_storm_bench [links, default 40] [depth, default 660] [rounds, default 3]
//                         [files, default 1000] [renamers, default 6]
//
// The chain: c1 in the update's folder, c2 ... c<links> in the cache's
// folder "chain", each text "<depth times d/><depth times ../>" followed by
// the next link (the first climbs from the update's folder to "chain"
// first), the last leading to the file "chain/target". Forty links of 660
// folders walk far past a reach's bound of components: the inventory fails
// with the work bound's line; three of 600 stay within it: the inventory lists the
// target under c1's name. The renamers: processes of the user "nobody"
// (65534) when this one may become it, else of this user, each renaming its
// file back and forth in a folder of its own below the cache, the renames
// counted. A host service of this build runs on 127.0.0.2; this process
// plays the Mainhost (127.0.0.7) and asks for the complete cache of release
// 15 (InventoryService.h). Medians of the rounds; the load before and after
// each case.
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BenchUtil.h"
#include "InventoryService.h"

namespace {

using kwinventorybench::ListedFiles;
using kwinventorybench::Median;
using kwinventorybench::Service;

constexpr uid_t kNobody = 65534;

// Plants the chain of links (see the top of this file); false when a folder
// or a link cannot be made.
bool PlantChain(const Service& svc, int links, int depth) {
  const std::string update = svc.UpdateFolder();
  const std::string chain = svc.cache + "/chain";
  if (update.empty() || !kwtest::MakeFolders(chain)) return false;
  std::string deep = chain, walk;
  for (int i = 0; i < depth; ++i) deep += "/d";
  for (int i = 0; i < depth; ++i) walk += "d/";
  for (int i = 0; i < depth; ++i) walk += "../";
  if (!kwtest::MakeFolders(deep) || !kwtest::WriteFileWhole(chain + "/target", "t")) return false;
  for (int i = 1; i <= links; ++i) {
    const std::string next = i < links ? "c" + std::to_string(i + 1) : "target";
    // The update's folder stands five folders below the cache.
    const std::string text = (i == 1 ? "../../../../../chain/" : "") + walk + next;
    const std::string at = (i == 1 ? update : chain) + "/c" + std::to_string(i);
    if (::symlink(text.c_str(), at.c_str()) != 0) return false;
  }
  return true;
}

// Processes renaming their own files below the cache until they are stopped,
// each counting its renames in memory shared with this process.
struct Storm {
  std::vector<pid_t> pids;
  std::atomic<unsigned long long>* counts = nullptr;
  size_t size = 0;
  bool unprivileged = false;

  // Starts n renamers, each in its folder "<cache>/storm<k>"; false when one
  // could not be started.
  bool Start(const Service& svc, int n) {
    size = static_cast<size_t>(n) * sizeof(std::atomic<unsigned long long>);
    void* shared = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return false;
    counts = new (shared) std::atomic<unsigned long long>[static_cast<size_t>(n)]();
    // The renamers' own folders, reached through the bench's folders.
    unprivileged = ::geteuid() == 0 && ::chmod(svc.dir.c_str(), 0711) == 0;
    for (int k = 0; k < n; ++k) {
      const std::string folder = svc.cache + "/storm" + std::to_string(k);
      if (!kwtest::MakeFolders(folder)) return false;
      if (unprivileged && ::chown(folder.c_str(), kNobody, kNobody) != 0) unprivileged = false;
    }
    for (int k = 0; k < n; ++k) {
      const std::string folder = svc.cache + "/storm" + std::to_string(k);
      const pid_t pid = ::fork();
      if (pid < 0) return false;
      if (pid == 0) Rename(folder, counts[k]);
      pids.push_back(pid);
    }
    return true;
  }

  // The renamer's loop (in the child; it never returns).
  [[noreturn]] void Rename(const std::string& folder, std::atomic<unsigned long long>& count) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (unprivileged &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
      ::_exit(3);
    const std::string a = folder + "/a", b = folder + "/b";
    if (!kwtest::WriteFileWhole(a, "r")) ::_exit(4);
    for (;;) {
      if (::rename(a.c_str(), b.c_str()) != 0 || ::rename(b.c_str(), a.c_str()) != 0) ::_exit(5);
      count.fetch_add(2, std::memory_order_relaxed);
    }
  }

  unsigned long long Renames() const {
    unsigned long long all = 0;
    for (size_t k = 0; k < pids.size(); ++k) all += counts[k].load();
    return all;
  }

  // The renamers that still run (one that ended failed).
  size_t Running() const {
    size_t running = 0;
    for (pid_t pid : pids)
      if (::waitpid(pid, nullptr, WNOHANG) == 0) ++running;
    return running;
  }

  ~Storm() {
    for (pid_t pid : pids) ::kill(pid, SIGTERM);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    if (counts != nullptr) ::munmap(counts, size);
  }
};

// One inventory as the Mainhost asks it.
struct Answer {
  double seconds = -1;  // -1: no answer came whole
  size_t listed = 0;
  long long errorCode = 0;
  std::string error;
};

Answer AskInventory(const Service& svc) {
  Answer a;
  const std::string xml = kwinventorybench::InventoryRequest(svc);
  if (xml.empty()) return a;
  const auto start = std::chrono::steady_clock::now();
  const int fd = kwinventorybench::Attach(svc.mh, svc.self);
  if (fd < 0) return a;
  kwinventorybench::ReadFrame frame;
  if (kwbench::SendAll(fd, kwinventorybench::Frame(kwnet::FK_XML, xml)) &&
      kwinventorybench::ReadAnswerFrame(fd, frame, true)) {
    a.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    a.listed = ListedFiles(*frame.answer);
    a.errorCode = frame.answer->getint64(UpdatePatches::CacheOpReq::kFieldErrorCode);
    a.error = frame.answer->getstring(UpdatePatches::CacheOpReq::kFieldErrorMessage);
  }
  ::close(fd);
  return a;
}

// Asks rounds times and prints the case's line; the median seconds, -1 when
// an answer did not come whole.
double Measure(const Service& svc, int rounds, const char* label, const Storm* storm) {
  const std::string load = kwbench::LoadAverage();
  const unsigned long long renamesBefore = storm != nullptr ? storm->Renames() : 0;
  const auto start = std::chrono::steady_clock::now();
  std::vector<double> seconds;
  Answer last;
  for (int i = 0; i < rounds; ++i) {
    last = AskInventory(svc);
    if (last.seconds < 0) {
      std::printf("%s: the answer did not come whole\n", label);
      return -1;
    }
    seconds.push_back(last.seconds);
  }
  std::string each;
  for (double s : seconds) {
    char one[32];
    std::snprintf(one, sizeof one, "%s%.3f", each.empty() ? "" : ", ", s);
    each += one;
  }
  std::printf(
      "%s: %.3f s from the request to the decoded answer (each %s); error %lld%s%s%s, %zu "
      "files listed (median of %d; load %s / %s)\n",
      label, Median(seconds), each.c_str(), last.errorCode, last.error.empty() ? "" : " \"",
      last.error.c_str(), last.error.empty() ? "" : "\"", last.listed, rounds, load.c_str(),
      kwbench::LoadAverage().c_str());
  if (storm != nullptr) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("  %zu renamers of %s running, %.0f renames a second meanwhile\n", storm->Running(),
                storm->unprivileged ? "the user nobody" : "this user",
                static_cast<double>(storm->Renames() - renamesBefore) / elapsed);
  }
  std::fflush(stdout);
  return Median(seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const int links = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  const int depth = argc > 2 ? std::max(1, std::atoi(argv[2])) : 660;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const size_t files = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 1000;
  const int renamers = argc > 5 ? std::max(1, std::atoi(argv[5])) : 6;
  Service svc;
  if (!svc.Start("inventory_storm_bench")) {
    std::fprintf(stderr, "the host service did not start (see %s/kwhostd.out)\n", svc.root.c_str());
    return 1;
  }
  if (!svc.AddFiles(0, std::max<size_t>(files, 1)) || !PlantChain(svc, links, depth)) {
    std::fprintf(stderr, "the cache could not be made in %s\n", svc.dir.c_str());
    return 1;
  }
  std::printf("%zu files and a chain of %d links, each walking %d folders down and back; load %s\n",
              std::max<size_t>(files, 1), links, depth, kwbench::LoadAverage().c_str());
  const double quiet = Measure(svc, rounds, "without renames (the reference)", nullptr);
  double stormy = -1;
  {
    Storm storm;
    if (!storm.Start(svc, renamers)) {
      std::fprintf(stderr, "the renamers could not be started\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string label = std::to_string(renamers) + " processes renaming";
    stormy = Measure(svc, rounds, label.c_str(), &storm);
  }
  if (quiet > 0 && stormy > 0)
    std::printf("with the renames %.3f s, without %.3f s: ratio %.2f\n", stormy, quiet,
                stormy / quiet);
  std::printf("load %s\n", kwbench::LoadAverage().c_str());
  return quiet > 0 && stormy > 0 ? 0 : 1;
}
