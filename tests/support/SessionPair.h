// The two sides of a session on a connected socket, as the host service
// makes them: the serving side of a peer known by its address (the Mainhost
// or not) and the side that attached; tests drive sessions on socket pairs
// with them. CKwNetwork names this struct its friend.
#pragma once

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
  // The serving side of the Mainhost's session, at the peer address above.
  static std::unique_ptr<CKwNetwork> AcceptedFromMainhost(int fd) {
    return Accepted(fd, "127.0.0.3", true);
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
