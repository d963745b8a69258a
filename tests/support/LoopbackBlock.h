// Loopback addresses of this process alone, and loopback ports that no other
// process can take while a test holds them (header only).
//
// Every host a test runs and every peer it plays gets an address of a block
// of 127/8 that no other process on the machine uses at the same time, so
// that two runs of the suite (two clones, two build folders, CTest's
// parallel tests) never take each other's addresses or ports.
// The first use claims the block for the process: 127.a.b.0/24, a from 1 to
// 254 and b from 0 to 255 chosen at random (127.0.0.0/16, where the machine's
// own names live, is never taken), held by an exclusive lock (flock) on the
// file "127.a.b" of the folder /tmp/kwtest-loopback, which every run on the
// machine shares whatever its TMPDIR. The kernel lets go of the lock when the
// process ends, however it ends; a block another process holds is passed
// over. The process removes its lock file when it exits; a claim checks that
// the file it locked is still the one of that name, so a file removed by its
// last holder is never taken for a held block. A child made by fork claims a
// block of its own at its first use.
//
// LoopbackAddresses hands out the addresses .1 to .254 of the block, each to
// one holder at a time in this process, the one given back longest ago first.
// No other process binds them, so a port found free on one of them
// (FreePortOn) stays free until this process's server takes it; only a
// listener of another process on every address (0.0.0.0) on that very port
// could come between.
//
// ClosedPort is a port of 127.0.0.1 bound by this process and never listened
// on: a connection to it is refused, and no other process can bind it while
// the holder lives. ListeningSocket is a listening socket on a port the
// kernel picked (bind to port 0), handed to a server that takes its sockets
// from its parent (nginx, through its NGINX variable).
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bitset>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace kwtest {

// The folder of the blocks' lock files, shared by every run on the machine.
constexpr const char* kLoopbackLockFolder = "/tmp/kwtest-loopback";

// An exclusive claim of one block of 127/8, 127.a.b.0/24, against every
// other claim on the machine: an exclusive lock on the file "127.a.b" of
// kLoopbackLockFolder. The process that made the claim removes the file when
// it lets go (while it still holds the lock); a child made by fork only
// closes its copy.
class BlockClaim {
 public:
  BlockClaim() = default;
  ~BlockClaim() { Release(); }
  BlockClaim(const BlockClaim&) = delete;
  BlockClaim& operator=(const BlockClaim&) = delete;

  // Claims the block; false (with the reason in error) when another claim
  // holds it or its file cannot be opened.
  bool TryClaim(unsigned a, unsigned b, std::string* error = nullptr) {
    Release();
    MakeLockFolder();
    const std::string path =
        std::string(kLoopbackLockFolder) + "/127." + std::to_string(a) + "." + std::to_string(b);
    // No O_CREAT on a file that is there: a world-writable sticky folder
    // refuses it on a file of another user (fs.protected_regular).
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT)
      fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      if (error) *error = path + ": " + std::strerror(errno);
      return false;
    }
    if (!LockIfStillNamed(fd, path)) {
      ::close(fd);
      if (error) *error = path + ": held by another process";
      return false;
    }
    m_fd = fd;
    m_owner = ::getpid();
    m_path = path;
    m_first = (127u << 24) | (a << 16) | (b << 8);
    return true;
  }

  // Lets go of the claim (nothing when none is held).
  void Release() {
    if (m_fd < 0) return;
    if (m_owner == ::getpid()) ::unlink(m_path.c_str());
    ::close(m_fd);
    m_fd = -1;
  }

  bool Held() const { return m_fd >= 0 && m_owner == ::getpid(); }
  // 127.a.b.0 in host byte order.
  uint32_t First() const { return m_first; }

  // Takes the lock of fd, opened on path, without waiting; true only when
  // the file locked is still the one of that name: a holder removes its file
  // when it lets go, and a file removed is held by nobody.
  static bool LockIfStillNamed(int fd, const std::string& path) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
    struct stat locked {
    }, named{};
    if (::fstat(fd, &locked) == 0 && ::stat(path.c_str(), &named) == 0 &&
        locked.st_dev == named.st_dev && locked.st_ino == named.st_ino)
      return true;
    ::flock(fd, LOCK_UN);
    return false;
  }

  // The folder of the lock files, made when missing; throws when it cannot
  // be had.
  static void MakeLockFolder() {
    if (::mkdir(kLoopbackLockFolder, 01777) == 0) {
      ::chmod(kLoopbackLockFolder, 01777);  // every user's runs lock files there
    } else if (errno != EEXIST) {
      throw std::runtime_error(std::string("cannot make ") + kLoopbackLockFolder + ": " +
                               std::strerror(errno));
    }
    struct stat folder {};
    if (::lstat(kLoopbackLockFolder, &folder) != 0 || !S_ISDIR(folder.st_mode))
      throw std::runtime_error(std::string(kLoopbackLockFolder) + " is not a folder");
  }

 private:
  int m_fd = -1;
  pid_t m_owner = 0;
  std::string m_path;
  uint32_t m_first = 0;
};

namespace loopback_detail {

// The block this process holds, and which of its addresses are handed out.
struct Block {
  std::mutex mu;
  BlockClaim claim;
  std::bitset<256> taken;
  unsigned next = 1;  // where the search for a free address starts

  // Claims a block chosen at random; throws when none can be had.
  void Claim() {
    std::random_device seed;
    std::mt19937 pick(seed());
    std::string lastError = "every block tried is held by another process";
    for (int attempt = 0; attempt < 1000; ++attempt) {
      if (claim.TryClaim(1 + pick() % 254, pick() % 256, &lastError)) {
        taken.reset();
        next = 1;
        return;
      }
    }
    throw std::runtime_error("no block of loopback addresses could be claimed in " +
                             std::string(kLoopbackLockFolder) + ": " + lastError);
  }

  // count addresses of the block (host byte order), claiming it first.
  std::vector<uint32_t> Take(size_t count) {
    std::lock_guard<std::mutex> lock(mu);
    // A child made by fork claims a block of its own: the parent's lock and
    // addresses are not the child's.
    if (!claim.Held()) Claim();
    std::vector<uint32_t> out;
    for (unsigned looked = 0; looked < 254 && out.size() < count; ++looked) {
      const unsigned host = next;
      next = next == 254 ? 1 : next + 1;
      if (taken[host]) continue;
      taken[host] = true;
      out.push_back(claim.First() | host);
    }
    if (out.size() < count) {
      for (uint32_t address : out) taken[address & 0xff] = false;
      throw std::runtime_error("the block of loopback addresses of this process has fewer than " +
                               std::to_string(count) + " addresses left");
    }
    return out;
  }

  void Give(const std::vector<uint32_t>& addresses) {
    std::lock_guard<std::mutex> lock(mu);
    if (!claim.Held()) return;
    for (uint32_t address : addresses)
      if ((address & ~0xffu) == claim.First()) taken[address & 0xff] = false;
  }
};

inline Block& TheBlock() {
  static Block block;
  return block;
}

}  // namespace loopback_detail

// The dotted text of an address in network byte order.
inline std::string AddressText(uint32_t addressBE) {
  struct in_addr a {};
  a.s_addr = addressBE;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// count addresses of this process's block for the holder's lifetime.
class LoopbackAddresses {
 public:
  explicit LoopbackAddresses(size_t count) : m_hosts(loopback_detail::TheBlock().Take(count)) {}
  ~LoopbackAddresses() { loopback_detail::TheBlock().Give(m_hosts); }
  LoopbackAddresses(const LoopbackAddresses&) = delete;
  LoopbackAddresses& operator=(const LoopbackAddresses&) = delete;

  size_t Size() const { return m_hosts.size(); }
  // The i-th address in network byte order, and as text.
  uint32_t AddressBE(size_t i) const { return htonl(m_hosts.at(i)); }
  std::string Text(size_t i) const { return AddressText(AddressBE(i)); }

 private:
  std::vector<uint32_t> m_hosts;  // host byte order
};

// A TCP port free on the address (network byte order) at the time of the
// call; 0 when none.
inline uint16_t FreePortOn(uint32_t addressBE) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = addressBE;
  uint16_t port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// A TCP socket of 127.0.0.1 bound to a port the kernel picked; listening
// when asked. Throws when it cannot be made.
class BoundLoopbackSocket {
 public:
  explicit BoundLoopbackSocket(bool listening) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (listening && ::listen(m_fd, 511) != 0) ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      const std::string error = std::strerror(errno);
      if (m_fd >= 0) ::close(m_fd);
      throw std::runtime_error("cannot bind a port of 127.0.0.1: " + error);
    }
    m_port = ntohs(a.sin_port);
  }
  ~BoundLoopbackSocket() { Close(); }
  BoundLoopbackSocket(const BoundLoopbackSocket&) = delete;
  BoundLoopbackSocket& operator=(const BoundLoopbackSocket&) = delete;

  int Fd() const { return m_fd; }
  int Port() const { return m_port; }
  // "127.0.0.1:<port>"
  std::string Server() const { return "127.0.0.1:" + std::to_string(m_port); }
  void Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd = -1;
  int m_port = 0;
};

// A port of 127.0.0.1 that refuses every connection while the holder lives.
class ClosedPort : public BoundLoopbackSocket {
 public:
  ClosedPort() : BoundLoopbackSocket(false) {}
};

// A listening socket of 127.0.0.1 for a server that takes it from its parent.
class ListeningSocket : public BoundLoopbackSocket {
 public:
  ListeningSocket() : BoundLoopbackSocket(true) {}
};

}  // namespace kwtest
