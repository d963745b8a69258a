// A race for the confinement tests: a folder's name and a link's name
// exchanged again and again (RENAME_EXCHANGE) on a thread of its own while a
// test repeats a call that works below the folder.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

namespace kwtest {

// Exchanges the names of folder and link until stopped; the folder is back
// under its own name when it ends (unless one of the two names is gone).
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
        } else if (m_stop && errno == ENOENT) {
          break;  // one of the two was removed: nothing to put back
        }
        ::usleep(20);
      }
    });
  }
  ~FolderSwapper() { Stop(); }
  FolderSwapper(const FolderSwapper&) = delete;
  FolderSwapper& operator=(const FolderSwapper&) = delete;

  // Waits until the race has made count exchanges (at most two seconds), so
  // that what the test calls next meets it; true when it has.
  bool Running(long count = 2) const {
    for (int i = 0; i < 20000 && m_swaps.load() < count; ++i) ::usleep(100);
    return m_swaps.load() >= count;
  }

  // Ends the race; the number of exchanges made.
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
