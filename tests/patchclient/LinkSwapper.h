// A thread that exchanges the names of a folder and a link to an outside
// folder (RENAME_EXCHANGE) again and again, whenever both are there, while a
// test's requests repeat: the race of a local writer of a cache against the
// service's changes below that cache.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace clienttest {

class LinkSwapper {
 public:
  LinkSwapper(const std::string& folder, const std::string& link) {
    m_thread = std::thread([this, folder, link] {
      while (!m_stop) {
        if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0)
          ++m_swaps;
        ::usleep(5);
      }
    });
  }
  ~LinkSwapper() { Stop(); }
  LinkSwapper(const LinkSwapper&) = delete;
  LinkSwapper& operator=(const LinkSwapper&) = delete;

  // Stops the thread (the names may stay exchanged); how many exchanges it
  // made.
  long Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    return m_swaps;
  }

 private:
  std::atomic<bool> m_stop{false};
  std::atomic<long> m_swaps{0};
  std::thread m_thread;
};

}  // namespace clienttest
