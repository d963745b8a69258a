// The race of a folder below a root swapped again and again for a link to an
// outside folder (RENAME_EXCHANGE) while a call repeats, or put in the
// folder's place each time the call makes it, and a picture of a tree (every
// entry below a folder, links not followed) to show that the outside folder
// kept every file.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/KwFd.h"
#include "platform/KwTreeWalk.h"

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

// Puts a link in the place of each folder made at folder, as soon as it is
// made, until stopped: the folder trades places (RENAME_EXCHANGE) with a
// link at spare, which the test made, and the link is made there again. A
// call that makes the folder and then reaches it by name meets the link.
// The planter waits for the folder's creation (inotify) on a thread of
// real-time priority that shares one processor with every thread of the
// process racer, which therefore makes no further step before the link
// stands (without the right to that priority the planter still runs, and
// the link comes in time less often). Each folder taken out is removed when
// empty, else kept beside spare ("<spare>.<n>").
class LinkPlanter {
 public:
  LinkPlanter(const std::string& folder, const std::string& spare, pid_t racer)
      : m_folder(folder), m_spare(spare), m_racer(racer) {
    char text[4096];
    const ssize_t n = ::readlink(spare.c_str(), text, sizeof(text));
    m_text.assign(text, n > 0 ? static_cast<size_t>(n) : 0);
    const size_t slash = folder.rfind('/');
    m_name = folder.substr(slash + 1);
    m_notify.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!m_notify ||
        ::inotify_add_watch(m_notify.get(), folder.substr(0, slash).c_str(), IN_CREATE) < 0)
      return;
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (::sched_getaffinity(0, sizeof(mine), &mine) != 0) return;
    for (m_cpu = 0; m_cpu < CPU_SETSIZE && !CPU_ISSET(m_cpu, &mine); ++m_cpu) {
    }
    PinRacer();
    m_thread = std::thread([this] { Plant(); });
    while (!m_waiting) std::this_thread::yield();
  }
  ~LinkPlanter() { Stop(); }
  LinkPlanter(const LinkPlanter&) = delete;
  LinkPlanter& operator=(const LinkPlanter&) = delete;
  // The planter waits for the folder.
  bool Ready() const { return m_thread.joinable(); }
  // Ends the planting and gives the racer's threads their processors back;
  // how many links were put in a folder's place.
  long Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    for (const auto& pinned : m_pinned)
      ::sched_setaffinity(pinned.first, sizeof(pinned.second), &pinned.second);
    m_pinned.clear();
    return m_planted;
  }

 private:
  // Every thread of the racer on the planter's processor (threads it starts
  // later inherit it from theirs).
  void PinRacer() {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(m_cpu, &one);
    DIR* tasks = ::opendir(("/proc/" + std::to_string(m_racer) + "/task").c_str());
    if (tasks == nullptr) return;
    while (struct dirent* entry = ::readdir(tasks)) {
      const pid_t tid = static_cast<pid_t>(std::atol(entry->d_name));
      cpu_set_t before;
      if (tid <= 0 || ::sched_getaffinity(tid, sizeof(before), &before) != 0) continue;
      if (::sched_setaffinity(tid, sizeof(one), &one) == 0) m_pinned.emplace_back(tid, before);
    }
    ::closedir(tasks);
  }

  void Plant() {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(m_cpu, &one);
    ::sched_setaffinity(0, sizeof(one), &one);
    struct sched_param param {};
    param.sched_priority = 1;
    ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param);
    m_waiting = true;
    alignas(struct inotify_event) char events[4096];
    while (!m_stop) {
      struct pollfd wait = {m_notify.get(), POLLIN, 0};
      if (::poll(&wait, 1, 50) <= 0) continue;
      const ssize_t got = ::read(m_notify.get(), events, sizeof(events));
      bool made = false;
      for (ssize_t at = 0; at < got;) {
        const struct inotify_event* e = reinterpret_cast<const struct inotify_event*>(events + at);
        if (e->len > 0 && (e->mask & IN_ISDIR) && m_name == e->name) made = true;
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
      }
      if (!made ||
          ::renameat2(AT_FDCWD, m_folder.c_str(), AT_FDCWD, m_spare.c_str(), RENAME_EXCHANGE) != 0)
        continue;
      const long n = ++m_planted;
      if (::rmdir(m_spare.c_str()) != 0)
        ::rename(m_spare.c_str(), (m_spare + "." + std::to_string(n)).c_str());
      ::symlink(m_text.c_str(), m_spare.c_str());
    }
  }

  std::string m_folder, m_spare, m_text, m_name;
  pid_t m_racer;
  int m_cpu = 0;
  kwio::KwFd m_notify;
  std::vector<std::pair<pid_t, cpu_set_t>> m_pinned;
  std::atomic<bool> m_stop{false}, m_waiting{false};
  std::atomic<long> m_planted{0};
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
    kwtree::ListNames(fd, names);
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
