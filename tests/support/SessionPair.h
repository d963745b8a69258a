// The two sides of a session on a connected socket, as the host service
// makes them: the serving side of a peer known by its address (the Mainhost
// or not) and the side that attached; tests drive sessions on socket pairs
// with them. CKwNetwork names this struct its friend.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "platform/CKwNetwork.h"
#include "platform/KwClock.h"
#include "platform/KwFrame.h"
#include "platform/KwHostTable.h"

struct KwNetworkTestAccess {
  static std::unique_ptr<CKwNetwork> Accepted(int fd, const std::string& address = "127.0.0.3",
                                              bool mainhost = false) {
    CKwNetwork::Peer peer;
    peer.mangledName = "peer.kwtest*peer";
    peer.clientName = "peer";
    peer.address = address;
    peer.isMainhost = mainhost;
    return std::unique_ptr<CKwNetwork>(new CKwNetwork(fd, peer));
  }
  // The serving side of the Mainhost's session, known by the address its
  // socket came from (the one the test kit's connection chose).
  static std::unique_ptr<CKwNetwork> AcceptedFromMainhost(int fd) {
    struct sockaddr_in from {};
    socklen_t length = sizeof from;
    char address[INET_ADDRSTRLEN] = "";
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&from), &length) == 0)
      ::inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
    return Accepted(fd, address, true);
  }
  // The side that attached to a peer, on a connected socket.
  static std::unique_ptr<CKwNetwork> Attached(int fd) {
    std::unique_ptr<CKwNetwork> session(new CKwNetwork());
    kwnet::HostEntry peer;
    peer.mangledName = "svc.kwtest*svc";
    peer.clientName = "svc";
    peer.address = "127.0.0.2";
    session->AdoptConnection(fd, peer);
    session->m_attached = true;
    return session;
  }
  static CTqError Read(CKwNetwork& session, kwnet::Frame& frame, int timeoutSec,
                       bool pieceExpected) {
    bool timedOut = false;
    return session.ReadFrame(frame, kwclock::Deadline(timeoutSec * 1000LL), timeoutSec, timedOut,
                             pieceExpected);
  }
};
