// A racer for the confinement tests: a thread that exchanges the names of a
// folder and a link (RENAME_EXCHANGE) again and again, so that whatever
// reaches the folder by its path meets the link half of the time.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

namespace kwtest {

// Exchanges the names of folder and link until stopped; the folder is back
// under its own name when it ends.
class FolderSwapper {
 public:
  FolderSwapper(const std::string& folder, const std::string& link)
      : m_folder(folder), m_link(link) {
    m_thread = std::thread([this] {
      bool swapped = false;
      while (!m_stop || swapped) {
        if (::renameat2(AT_FDCWD, m_folder.c_str(), AT_FDCWD, m_link.c_str(), RENAME_EXCHANGE) ==
            0) {
          swapped = !swapped;
          ++m_swaps;
        }
        ::usleep(20);
      }
    });
  }
  ~FolderSwapper() { Stop(); }
  FolderSwapper(const FolderSwapper&) = delete;
  FolderSwapper& operator=(const FolderSwapper&) = delete;

  // Stops the thread; how many exchanges it made.
  long Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    return m_swaps;
  }

 private:
  std::string m_folder, m_link;
  std::atomic<bool> m_stop{false};
  std::atomic<long> m_swaps{0};
  std::thread m_thread;
};

}  // namespace kwtest
