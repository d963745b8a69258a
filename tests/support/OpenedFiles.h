// The files opened below a folder (inotify, every folder of the tree
// watched from the moment the watch is made): tests count the files a request
// reads to show that it reads what the cache holds once, whatever it repeats.
#pragma once

#include <dirent.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/KwFd.h"

namespace kwtest {

class OpenedFiles {
 public:
  explicit OpenedFiles(const std::string& root) : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    Watch(root);
  }
  // The files opened since the last call.
  size_t Take() {
    size_t files = 0;
    alignas(struct inotify_event) char buffer[64 * 1024];
    ssize_t n;
    while ((n = ::read(m_fd.get(), buffer, sizeof buffer)) > 0)
      for (char* p = buffer; p < buffer + n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(p);
        if ((event->mask & IN_OPEN) != 0 && (event->mask & IN_ISDIR) == 0) ++files;
        p += sizeof(struct inotify_event) + event->len;
      }
    return files;
  }

 private:
  void Watch(const std::string& folder) {
    EXPECT_GE(::inotify_add_watch(m_fd.get(), folder.c_str(), IN_OPEN), 0) << folder;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    while (struct dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != ".." && entry->d_type == DT_DIR) Watch(folder + "/" + name);
    }
    ::closedir(dir);
  }
  kwio::KwFd m_fd;
};

}  // namespace kwtest
