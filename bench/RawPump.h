// The raw reference of the transfer benchmarks: a plain TCP pump on
// loopback that moves files with the least work a copy needs (a size, a name
// and the bytes per file; the receiver writes each file in place).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchUtil.h"
#include "platform/KwHost.h"
#include "platform/KwWriteAll.h"
#include "tests/support/SetUpFiles.h"

namespace kwbench {

// Writes the n bytes at p whole; false when a write fails.
inline bool WriteWhole(int fd, const char* p, size_t n) {
  return kwio::WriteAll(fd, p, n) == 0;
}

inline bool ReadWhole(int fd, char* p, size_t n) {
  while (n) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A pump server of this process on 127.0.0.4: every connection is served by
// handler(fd) on a thread of its own.
class RawServer {
 public:
  // handler(fd) serves one connection.
  explicit RawServer(std::function<void(int)> handler) : m_handler(std::move(handler)) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = Addr("127.0.0.4");
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    ::listen(m_fd, 64);
    m_thread = std::thread([this] {
      for (;;) {
        int c = ::accept(m_fd, nullptr, nullptr);
        if (c < 0) return;
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard<std::mutex> lock(m_mu);
        m_conns.emplace_back([this, c] {
          m_handler(c);
          ::close(c);
        });
      }
    });
  }
  ~RawServer() {
    ::shutdown(m_fd, SHUT_RDWR);
    ::close(m_fd);
    m_thread.join();
    for (auto& t : m_conns) t.join();
  }
  int Connect() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = Addr("127.0.0.4");
    a.sin_port = htons(m_port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  uint16_t Port() const { return m_port; }

 private:
  std::function<void(int)> m_handler;
  int m_fd = -1;
  uint16_t m_port = 0;
  std::thread m_thread;
  std::mutex m_mu;
  std::vector<std::thread> m_conns;
};

// The receiving pump: per file an 8-byte size, a 2-byte name length, the
// name, the bytes; the file is written under the destination folder. A size of
// ~0 ends the stream and is answered with one byte.
inline void PumpReceive(int fd, const std::string& destDir) {
  std::vector<char> buf(1 << 20);
  kwtest::MakeFolders(destDir);
  for (;;) {
    uint64_t size = 0;
    uint16_t nameLen = 0;
    if (!ReadWhole(fd, reinterpret_cast<char*>(&size), 8)) return;
    if (size == ~0ull) {
      char ack = 1;
      WriteWhole(fd, &ack, 1);
      return;
    }
    if (!ReadWhole(fd, reinterpret_cast<char*>(&nameLen), 2)) return;
    std::string name(nameLen, '\0');
    if (!ReadWhole(fd, &name[0], nameLen)) return;
    int out =
        ::open((destDir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    while (size) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(size, buf.size()));
      if (!ReadWhole(fd, buf.data(), n)) {
        ::close(out);
        return;
      }
      WriteWhole(out, buf.data(), n);
      size -= n;
    }
    ::close(out);
  }
}

inline bool PumpSend(int fd, const std::string& folder, const std::string& name) {
  std::string path = folder + "/" + name;
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  ::fstat(in, &st);
  uint64_t size = static_cast<uint64_t>(st.st_size);
  uint16_t nameLen = static_cast<uint16_t>(name.size());
  std::string head(reinterpret_cast<char*>(&size), 8);
  head.append(reinterpret_cast<char*>(&nameLen), 2);
  head += name;
  bool ok = WriteWhole(fd, head.data(), head.size());
  static thread_local std::vector<char> buf(1 << 20);
  while (ok && size) {
    ssize_t r = ::read(in, buf.data(), buf.size());
    if (r <= 0) break;
    ok = WriteWhole(fd, buf.data(), static_cast<size_t>(r));
    size -= static_cast<uint64_t>(r);
  }
  ::close(in);
  return ok && size == 0;
}

inline bool PumpEnd(int fd) {
  uint64_t end = ~0ull;
  char ack = 0;
  return WriteWhole(fd, reinterpret_cast<char*>(&end), 8) && ReadWhole(fd, &ack, 1);
}

}  // namespace kwbench
