// Writing a whole buffer to a file descriptor.
//
// Header-only, so that the platform's small programs (ManageFilesAsUser) use
// the same loop without linking the platform library.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace kwio {

// Writes size bytes from data, going on after short writes and EINTR.
// Returns 0 when every byte is written, else the errno of the failed write
// (EIO when write wrote nothing); errno is left at that value too. written,
// when given, receives the bytes written before the failure.
inline int WriteAll(int fd, const void* data, size_t size, size_t* written = nullptr) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  int result = 0;
  while (done < size) {
    ssize_t n = ::write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written != nullptr) *written = done;
  if (result != 0) errno = result;
  return result;
}

inline int WriteAll(int fd, const std::string& text) {
  return WriteAll(fd, text.data(), text.size());
}

}  // namespace kwio
