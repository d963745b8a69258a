// A TCP connection over loopback made in the test's own process (header
// only): the serving side's socket, with the send buffer it is given, and the
// peer's, with its receive buffer, so that a test plays a real peer that
// reads at its own pace. The port is one the kernel picks (ListeningSocket).
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/LoopbackBlock.h"

namespace kwtest {

// Both descriptors, or false (none left open). A buffer of 0 is left as the
// system sets it.
inline bool LoopbackConnection(int sendBuffer, int receiveBuffer, int& serving, int& peer) {
  serving = peer = -1;
  ListeningSocket listener;
  peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (peer < 0) return false;
  // Set before the connection is made: the window follows it.
  if (receiveBuffer > 0)
    ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(listener.Port()));
  struct pollfd p {};
  p.fd = listener.Fd();
  p.events = POLLIN;
  if (::connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::poll(&p, 1, 5000) != 1 ||
      (serving = ::accept4(listener.Fd(), nullptr, nullptr, SOCK_CLOEXEC)) < 0) {
    ::close(peer);
    peer = -1;
    return false;
  }
  if (sendBuffer > 0) ::setsockopt(serving, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  return true;
}

}  // namespace kwtest
