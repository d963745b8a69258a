// The race of a user who may write a folder: two of its entries (a program
// and his own file, or a folder and his link) exchanged again and again
// (RENAME_EXCHANGE) by a child process that dropped root's rights
// (RunUnprivileged), while the test sends its requests; and the folder made
// his, with his program and his link to it beside the program the library
// checks (GiveFolderAndLink).
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>
#include <thread>

#include "support/RunUnprivileged.h"
#include "support/TempHostRoot.h"

namespace kwtest {

// Makes folder (below top) the unprivileged user's, every folder from top
// down to it searchable (mode 0755), so that he may exchange its entries;
// places his program at theirs (his, mode 0777: it leaves the file mark when
// it runs) and, in folder, his link "own" to it. The link leads out of the
// library's roots when theirs lies outside them: a check that meets it at
// the program's name refuses it, so that his program runs only when a name
// is used again after the check. False when any of it fails.
inline bool GiveFolderAndLink(const std::string& top, const std::string& folder,
                              const std::string& theirs, const std::string& mark) {
  for (std::string way = folder;; way = way.substr(0, way.rfind('/'))) {
    if (::chmod(way.c_str(), 0755) != 0) return false;
    if (way.size() <= top.size()) break;
  }
  return WriteTextFile(theirs, "#!/bin/sh\ntouch '" + mark + "'\n") &&
         ::chmod(theirs.c_str(), 0777) == 0 && GiveToUnprivileged(theirs) &&
         GiveToUnprivileged(folder) && ::symlink(theirs.c_str(), (folder + "/own").c_str()) == 0;
}

// Exchanges the entries a and b from its construction until Stop, as the
// unprivileged user; the two are back under their own names when it ends,
// unless one of them went meanwhile.
class UnprivilegedSwapper {
 public:
  UnprivilegedSwapper(const std::string& a, const std::string& b) : m_a(a), m_b(b) {
    void* page =
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return;
    m_shared = new (page) Shared();
    m_parent = ::getpid();
    m_thread = std::thread([this] { m_result = RunUnprivileged([this] { return Swap(); }); });
  }
  ~UnprivilegedSwapper() {
    Stop();
    if (m_shared != nullptr) ::munmap(m_shared, sizeof(Shared));
  }
  UnprivilegedSwapper(const UnprivilegedSwapper&) = delete;
  UnprivilegedSwapper& operator=(const UnprivilegedSwapper&) = delete;

  // Waits (two seconds at most) until count swaps were made, so that what
  // the test sends next meets the race; true when they were.
  bool Running(long count = 2) const {
    for (int i = 0; m_shared != nullptr && i < 20000 && m_shared->swaps < count; ++i) ::usleep(100);
    return m_shared != nullptr && m_shared->swaps >= count;
  }
  // Ends the swaps; how many there were.
  long Stop() {
    if (m_shared == nullptr) return 0;
    m_shared->stop = true;
    if (m_thread.joinable()) m_thread.join();
    return m_shared->swaps;
  }
  // What the child said when it failed ("" while it runs or when it did not).
  const std::string& Failure() const { return m_result; }

 private:
  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
  };

  // Runs in the child; it ends by itself when the test's process is gone.
  std::string Swap() {
    bool swapped = false;
    for (int idle = 0; idle < 10000000 && ::getppid() == m_parent; ++idle) {
      const bool stop = m_shared->stop;
      if (stop && !swapped) break;
      if (::renameat2(AT_FDCWD, m_a.c_str(), AT_FDCWD, m_b.c_str(), RENAME_EXCHANGE) == 0) {
        swapped = !swapped;
        ++m_shared->swaps;
        idle = 0;
      } else if (stop) {
        break;  // one of the two went: nothing to put back
      }
      ::usleep(20);
    }
    return std::string();
  }

  std::string m_a, m_b;
  Shared* m_shared = nullptr;
  pid_t m_parent = 0;
  std::string m_result;
  std::thread m_thread;
};

}  // namespace kwtest
