// The race of a local writer against a removal that works in <target>/A: as
// soon as the removal has taken a first folder out of A, A is moved out of
// the tree (into <outside>/Moved) and the folder <outside>/Victim takes the
// place of a folder of A that still holds its files, or (Place::kA) the
// place of A itself. A removal that goes on in A after that works outside
// the tree; one that goes back to A by its name finds the outside folder.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/KwFd.h"
#include "support/DownloadCenter.h"

namespace kwtest {

// The files of the outside folder's "kept" folder below outside, wherever
// the writer put that folder.
inline size_t KeptOutsideFiles(const std::string& outside) {
  size_t count = 0;
  for (const std::string& file : FilesBelow(outside))
    if (file.find("/kept/v") != std::string::npos) ++count;
  return count;
}

class MoveOutWriter {
 public:
  // Where the outside folder goes: in the place of a folder of A, or of A.
  enum class Place { kFolderOfA, kA };

  // A's sub-folders are named B100, B101, ... (folders of them), each with a
  // file f0 while it is whole.
  // When the race begins: at once, or at Start (a test that forks a child
  // for the removal starts the writer after the fork).
  enum class Begin { kNow, kAtStart };

  MoveOutWriter(const std::string& target, const std::string& outside, int folders,
                Place place = Place::kFolderOfA, Begin begin = Begin::kNow)
      : m_place(place),
        m_folders(folders),
        m_targetFd(Open(target)),
        m_aFd(Open(target + "/A")),
        m_movedFd(Open(outside + "/Moved")),
        m_outsideFd(Open(outside)) {
    if (begin == Begin::kNow) Start();
  }

  // Begins the race (once).
  void Start() {
    if (m_thread.joinable() || !Ready() || ::fstat(m_aFd.get(), &m_before) != 0) return;
    m_thread = std::thread([this] { Race(m_folders); });
  }
  ~MoveOutWriter() { Finish(); }
  MoveOutWriter(const MoveOutWriter&) = delete;
  MoveOutWriter& operator=(const MoveOutWriter&) = delete;

  // The four folders are open and the race runs.
  bool Ready() const { return m_targetFd && m_aFd && m_movedFd && m_outsideFd; }

  // Ends the race once the removal has ended: the name the outside folder
  // took in A ("A" when it took A's place), or "" when the writer moved
  // nothing.
  std::string Finish() {
    m_done = true;
    if (m_thread.joinable()) m_thread.join();
    return m_chosen;
  }

  // With Place::kA, the files below A counted through its handle just after
  // the outside folder took its place (0 when the writer moved nothing): a
  // removal that leaves A alone once it has left the tree takes no more of
  // them than the folder it was emptying held.
  size_t FilesOfAWhenMoved() const { return m_filesOfAWhenMoved; }

 private:
  static kwio::KwFd Open(const std::string& folder) {
    return kwio::KwFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }

  // The entries that are no folder below the folder dirFd, links not
  // followed (the trees of these races are a few levels deep).
  static size_t FilesBelow(int dirFd) {
    DIR* dir = ::fdopendir(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (dir == nullptr) return 0;
    ::rewinddir(dir);
    size_t count = 0;
    while (struct dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      kwio::KwFd sub(
          ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      count += sub ? FilesBelow(sub.get()) : 1;
    }
    ::closedir(dir);
    return count;
  }

  void Race(int folders) {
    // Once a folder of A is gone, the removal is in A.
    struct stat now;
    while (!m_done && ::fstat(m_aFd.get(), &now) == 0 && now.st_nlink == m_before.st_nlink) {
    }
    if (m_done || ::renameat(m_targetFd.get(), "A", m_movedFd.get(), "A") != 0) return;
    if (m_place == Place::kA) {
      if (::renameat(m_outsideFd.get(), "Victim", m_targetFd.get(), "A") == 0) m_chosen = "A";
      m_filesOfAWhenMoved = FilesBelow(m_aFd.get());
      return;
    }
    for (int b = folders - 1; b >= 0; --b) {
      const std::string name = "B" + std::to_string(100 + b);
      struct stat st;
      if (::fstatat(m_aFd.get(), (name + "/f0").c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (::renameat(m_aFd.get(), name.c_str(), m_movedFd.get(), (name + "-away").c_str()) == 0 &&
          ::renameat(m_outsideFd.get(), "Victim", m_aFd.get(), name.c_str()) == 0)
        m_chosen = name;
      return;
    }
  }

  const Place m_place;
  const int m_folders;
  kwio::KwFd m_targetFd, m_aFd, m_movedFd, m_outsideFd;
  struct stat m_before {};
  std::atomic<bool> m_done{false};
  std::string m_chosen;
  size_t m_filesOfAWhenMoved = 0;
  std::thread m_thread;
};

}  // namespace kwtest
