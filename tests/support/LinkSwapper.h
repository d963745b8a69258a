// The race of a folder below a root swapped again and again for a link to an
// outside folder (RENAME_EXCHANGE) while a call repeats, and a picture of a
// tree (every entry below a folder, links not followed) to show that the
// outside folder kept every file.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/KwFolder.h"

namespace kwtest {

// Exchanges the names of folder and link again and again (RENAME_EXCHANGE)
// until stopped; the folder is back under its own name when it ends, unless
// the call under test removed the folder or the link.
class LinkSwapper {
 public:
  LinkSwapper(const std::string& folder, const std::string& link) : m_folder(folder), m_link(link) {
    m_thread = std::thread([this] {
      bool swapped = false;
      while (!m_stop || swapped) {
        if (::renameat2(AT_FDCWD, m_folder.c_str(), AT_FDCWD, m_link.c_str(), RENAME_EXCHANGE) ==
            0) {
          swapped = !swapped;
          ++m_swaps;
        } else if (m_stop && errno == ENOENT) {
          break;  // the call under test removed one of the two: nothing to put back
        }
        ::usleep(20);
      }
    });
  }
  ~LinkSwapper() { Stop(); }
  LinkSwapper(const LinkSwapper&) = delete;
  LinkSwapper& operator=(const LinkSwapper&) = delete;
  // How many swaps there were so far.
  long Swaps() const { return m_swaps; }
  // Waits (a second at most) for the next swap, so that a call made after it
  // meets the folder or the link, whichever the swap left, however fast the
  // calls are.
  void AwaitSwap() const {
    const long seen = m_swaps;
    for (int i = 0; i < 100000 && m_swaps == seen; ++i) ::usleep(10);
  }
  // Waits until count swaps were made (two seconds at most), so that what
  // the test calls next meets the race; true when they were.
  bool Running(long count = 2) const {
    for (int i = 0; i < 20000 && m_swaps.load() < count; ++i) ::usleep(100);
    return m_swaps.load() >= count;
  }
  // Ends the swaps; how many there were.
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

// Every entry below folder by its path below it: a file's content, "<folder>"
// for a folder, "<link:text>" for a link (never followed).
inline std::map<std::string, std::string> TreePicture(const std::string& folder) {
  std::map<std::string, std::string> picture;
  std::vector<std::string> pending = {""};
  while (!pending.empty()) {
    const std::string rel = pending.back();
    pending.pop_back();
    const std::string path = rel.empty() ? folder : folder + "/" + rel;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    std::vector<std::string> names;
    kwfolder::Folder::View(fd, path).List(names);
    ::close(fd);
    for (const std::string& name : names) {
      const std::string sub = rel.empty() ? name : rel + "/" + name;
      const std::string full = folder + "/" + sub;
      struct stat st;
      if (::lstat(full.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        picture[sub] = "<folder>";
        pending.push_back(sub);
      } else if (S_ISLNK(st.st_mode)) {
        char text[4096];
        ssize_t n = ::readlink(full.c_str(), text, sizeof(text));
        picture[sub] = "<link:" + std::string(text, n > 0 ? static_cast<size_t>(n) : 0) + ">";
      } else {
        std::ifstream in(full, std::ios::binary);
        picture[sub] =
            std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      }
    }
  }
  return picture;
}

}  // namespace kwtest
