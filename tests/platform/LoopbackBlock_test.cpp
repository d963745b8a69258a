// The test kit's loopback addresses and ports (tests/support/LoopbackBlock.h):
// a block another process holds is never claimed, a lock file its holder
// removed is never taken for a held block, a child made by fork claims a
// block of its own, an address goes to one holder of the process at a time,
// and a closed port refuses connections while no other socket can bind it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/LoopbackBlock.h"

namespace {

using kwtest::BlockClaim;
using kwtest::LoopbackAddresses;

// The block 127.a.b.0/24 an address (dotted text) lies in, as "127.a.b".
std::string BlockOf(const std::string& address) {
  return address.substr(0, address.rfind('.'));
}

std::string LockFile(unsigned a, unsigned b) {
  return std::string(kwtest::kLoopbackLockFolder) + "/127." + std::to_string(a) + "." +
         std::to_string(b);
}

// Claims some block that no other process holds now; its numbers in a, b.
void ClaimSomeBlock(BlockClaim& claim, unsigned& a, unsigned& b) {
  std::mt19937 pick(std::random_device{}());
  for (int i = 0; i < 1000; ++i) {
    a = 1 + pick() % 254;
    b = pick() % 256;
    if (claim.TryClaim(a, b)) return;
  }
  FAIL() << "no free block";
}

// A child made by fork takes an address (its first use of the kit's block),
// says it through a pipe and holds it until the parent closes the other
// pipe: the child claims a block of its own, which the parent cannot claim
// while the child holds it; once the child has ended, the block is free.
TEST(LoopbackBlock, AChildClaimsABlockOfItsOwnThatNoOtherProcessTakesMeanwhile) {
  const LoopbackAddresses mine(1);
  int said[2], release[2];
  ASSERT_EQ(::pipe(said), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(said[0]);
    ::close(release[1]);
    std::string text = "none";
    try {
      const LoopbackAddresses its(1);
      text = its.Text(0);
      ssize_t ignored = ::write(said[1], text.data(), text.size());
      ::close(said[1]);
      char c;
      ignored = ::read(release[0], &c, 1);  // until the parent lets it go
      (void)ignored;
    } catch (...) {
    }
    ::_exit(0);
  }
  ::close(said[1]);
  ::close(release[0]);
  char buf[64] = {};
  const ssize_t n = ::read(said[0], buf, sizeof buf - 1);
  ::close(said[0]);
  ASSERT_GT(n, 0);
  const std::string its(buf, static_cast<size_t>(n));
  EXPECT_NE(BlockOf(its), BlockOf(mine.Text(0))) << "the child took the parent's block";
  unsigned a = 0, b = 0;
  ASSERT_EQ(std::sscanf(its.c_str(), "127.%u.%u.", &a, &b), 2) << its;

  BlockClaim claim;
  std::string error;
  EXPECT_FALSE(claim.TryClaim(a, b, &error)) << "the child's block was claimed again";
  EXPECT_NE(error.find("held by another process"), std::string::npos) << error;
  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child ended without removing its file: the next claim takes it.
  EXPECT_TRUE(claim.TryClaim(a, b, &error)) << error;
}

// A claim that opened a block's file just before its holder let go (the
// holder removes the file, then lets go of the lock) takes nothing: the file
// it would lock is no longer the block's. The next claim makes the file anew.
TEST(LoopbackBlock, ALockFileRemovedByItsHolderIsNotTakenForTheBlock) {
  unsigned a = 0, b = 0;
  auto holder = std::make_unique<BlockClaim>();
  ASSERT_NO_FATAL_FAILURE(ClaimSomeBlock(*holder, a, b));
  const std::string path = LockFile(a, b);
  const int early = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(early, 0) << path;
  holder.reset();
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the holder left its file";
  EXPECT_FALSE(BlockClaim::LockIfStillNamed(early, path));
  ::close(early);
  BlockClaim next;
  EXPECT_TRUE(next.TryClaim(a, b));
  EXPECT_EQ(::access(path.c_str(), F_OK), 0);
}

// Each address of the process's block goes to one holder at a time: the
// block runs out rather than hand an address out twice, and an address given
// back is handed out again.
TEST(LoopbackBlock, AnAddressGoesToOneHolderAtATime) {
  std::vector<std::unique_ptr<LoopbackAddresses>> holders;
  std::set<std::string> seen;
  bool ranOut = false;
  for (int i = 0; i < 300 && !ranOut; ++i) {
    try {
      holders.emplace_back(new LoopbackAddresses(1));
      EXPECT_TRUE(seen.insert(holders.back()->Text(0)).second)
          << holders.back()->Text(0) << " handed out twice";
    } catch (const std::runtime_error&) {
      ranOut = true;
    }
  }
  EXPECT_TRUE(ranOut);
  EXPECT_LE(seen.size(), 254u);
  ASSERT_FALSE(holders.empty());
  const std::string givenBack = holders.front()->Text(0);
  holders.erase(holders.begin());
  LoopbackAddresses again(1);
  EXPECT_EQ(again.Text(0), givenBack);
}

// A closed port refuses a connection, and no other socket binds it (on
// 127.0.0.1 or on every address, reuse asked or not) while it is held.
TEST(LoopbackBlock, AClosedPortRefusesConnectionsAndNoOtherSocketBindsIt) {
  const kwtest::ClosedPort closed;
  auto attempt = [&](bool connecting, uint32_t address, bool reuse) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(address);
    to.sin_port = htons(static_cast<uint16_t>(closed.Port()));
    const int rc = connecting ? ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to)
                              : ::bind(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    const int error = rc == 0 ? 0 : errno;
    ::close(fd);
    return error;
  };
  EXPECT_EQ(attempt(true, INADDR_LOOPBACK, false), ECONNREFUSED);
  for (uint32_t address : {static_cast<uint32_t>(INADDR_LOOPBACK), INADDR_ANY})
    for (bool reuse : {false, true}) {
      SCOPED_TRACE(std::string(address == INADDR_ANY ? "0.0.0.0" : "127.0.0.1") +
                   (reuse ? ", reuse asked" : ""));
      EXPECT_EQ(attempt(false, address, reuse), EADDRINUSE);
    }
}

}  // namespace
