// Folder chains deeper than any path can name, for the tests of the tree
// walks: each level is made, looked at and removed relative to the level
// above it (mkdirat/openat), never through a path of the whole chain, and
// never with more than two descriptors open. Also runs a function on a
// thread with a small stack, to show that a walk does not grow the stack
// with the depth of the tree.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

namespace kwtest {

// Makes below the folder parent the chain name/name/... of levels folders,
// with a file named leaf (holding "leaf") in the deepest one (none for an
// empty leaf); true when all of it was made.
inline bool MakeDeepChain(const std::string& parent, const std::string& name, int levels,
                          const std::string& leaf = "leaf") {
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  for (int i = 0; i < levels; ++i) {
    if (::mkdirat(fd, name.c_str(), 0755) != 0 && errno != EEXIST) break;
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
    if (fd < 0) return false;
    if (i + 1 == levels && leaf.empty()) {
      ::close(fd);
      return true;
    }
    if (i + 1 == levels) {
      int file = ::openat(fd, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      bool ok = file >= 0 && ::write(file, "leaf", 4) == 4;
      if (file >= 0) ::close(file);
      ::close(fd);
      return ok;
    }
  }
  ::close(fd);
  return false;
}

// How many levels of the chain name/name/... stand below parent, and
// whether the deepest holds the file leaf.
inline int DeepChainLevels(const std::string& parent, const std::string& name,
                           bool* leafThere = nullptr, const std::string& leaf = "leaf") {
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int levels = 0;
  while (fd >= 0) {
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      struct stat st;
      if (leafThere != nullptr) *leafThere = ::fstatat(fd, leaf.c_str(), &st, 0) == 0;
      ::close(fd);
      break;
    }
    ::close(fd);
    fd = next;
    ++levels;
  }
  return levels;
}

// Removes the chain name/name/... below parent (files named leaf in it
// included), from the deepest level up; true when it is gone.
inline bool RemoveDeepChain(const std::string& parent, const std::string& name,
                            const std::string& leaf = "leaf") {
  int levels = DeepChainLevels(parent, name);
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  for (int i = 0; i < levels; ++i) {
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
    if (fd < 0) return false;
  }
  // fd: the deepest level (or parent when there is none); climb and remove.
  ::unlinkat(fd, leaf.c_str(), 0);
  for (int i = 0; i < levels; ++i) {
    int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = up;
    if (fd < 0) return false;
    ::unlinkat(fd, leaf.c_str(), 0);
    if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) break;
  }
  ::close(fd);
  struct stat st;
  return ::fstatat(AT_FDCWD, (parent + "/" + name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
}

// Runs work on a new thread whose stack is stackBytes large and waits for
// it; false when the thread could not be started.
inline bool RunOnSmallStack(size_t stackBytes, const std::function<void()>& work) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stackBytes);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  bool started =
      pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&work)) == 0;
  pthread_attr_destroy(&attr);
  if (started) pthread_join(thread, nullptr);
  return started;
}

}  // namespace kwtest
