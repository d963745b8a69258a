// The owner of one file descriptor.
//
// Header-only, so that the platform's small programs (ManageFilesAsUser) hold
// their descriptors the same way without linking the platform library.
#pragma once

#include <unistd.h>

#include <utility>

namespace kwio {

// Holds one open descriptor (or none, -1) and closes it when it goes out of
// scope. Moving hands the descriptor over: the moved-from owner holds none.
// On Linux close() releases the descriptor even when it reports EINTR, so a
// close is never retried (a retry could close a descriptor another thread just
// opened under the same number).
class KwFd {
 public:
  KwFd() noexcept = default;
  explicit KwFd(int fd) noexcept : m_fd(fd) {}
  ~KwFd() { reset(); }

  KwFd(KwFd&& other) noexcept : m_fd(other.release()) {}
  KwFd& operator=(KwFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  KwFd(const KwFd&) = delete;
  KwFd& operator=(const KwFd&) = delete;

  int get() const noexcept { return m_fd; }
  explicit operator bool() const noexcept { return m_fd >= 0; }

  // Gives the descriptor up without closing it; the caller closes it.
  int release() noexcept { return std::exchange(m_fd, -1); }

  // Closes the descriptor held (if any) and takes fd in its place.
  void reset(int fd = -1) noexcept {
    const int old = std::exchange(m_fd, fd);
    if (old >= 0) ::close(old);
  }

  // Closes the descriptor now and returns close()'s result (0 when none was
  // held), for writers that must see a failed close (delayed write errors).
  int close() noexcept {
    const int old = release();
    return old >= 0 ? ::close(old) : 0;
  }

 private:
  int m_fd = -1;
};

}  // namespace kwio
