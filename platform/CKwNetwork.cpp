// CKwNetwork, the session between two hosts: connecting and attaching to a
// peer's library entry, frames read and written with their time-outs and
// payload budget, XML and legacy messages, files sent and received (offer,
// acceptance, data, confirmation, placement), disconnect and abort.
#include "platform/CKwNetwork.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/KwClock.h"
#include "platform/KwFolder.h"
#include "platform/KwFrame.h"
#include "platform/KwHost.h"
#include "platform/KwHostTable.h"
#include "platform/KwNetConfig.h"
#include "platform/KwSafePath.h"
#include "platform/KwWriteAll.h"
#include "platform/kwsDatabuf.h"
#include "platform/kwsRecords.h"
#include "platform/kwxdr.h"

using kwnet::Connection;
using kwnet::Frame;

namespace {

// The product is formed in 64 bits: 3000000 s gives 3000000000 ms, which a 32-bit int could not
// hold. Every negative time-out becomes -1, so callers need not agree on one value for it.
int64_t HostMs(int timeoutSec) {
  return timeoutSec < 0 ? -1 : static_cast<int64_t>(timeoutSec) * 1000;
}

// Ten characters and the terminator are written ("0x" and eight digits), so 16 bytes are enough
// for every 32-bit value.
std::string Hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

std::string Seconds(int timeoutSec) {
  return std::to_string(timeoutSec) + " s";
}

// Guards g_acceptHook, which is one for the whole process and not one per session. It is held only
// while the hook is stored or copied, not while the hook runs.
std::mutex g_hookMu;
KwFileAcceptHook g_acceptHook;

// Text of a fixed field, or false when it is not terminated inside the field.
bool FieldText(const char* field, size_t size, std::string& out) {
  // strnlen gives the full size back when the field holds no terminator, so a field of 8 bytes can
  // carry at most 7 characters. An empty text is accepted here, and out is left alone on failure.
  size_t n = strnlen(field, size);
  if (n == size) return false;
  out.assign(field, n);
  return true;
}

// The status number and the reason text of an error, refusal or end frame;
// the reason is "(no reason given)" when the payload does not hold both.
std::string ReasonOf(const Frame& frame, uint32_t& number) {
  kwnet::Reader rd(frame.payload.data(), frame.payload.size());
  // Zero stays when the payload is too short for a number. Callers that keep the number test its
  // top byte, so they replace such a zero by a code of their own instead of passing it on.
  number = 0;
  std::string text;
  if (!rd.U32(number) || !rd.Text(text, kwnet::kMaxControlPayload)) text = "(no reason given)";
  return text;
}

// The payload of a file's end marker: the bytes sent and their checksum.
std::vector<uint8_t> FileEndPayload(uint64_t sent, uint32_t crc) {
  // The order, a 64-bit count and then a 32-bit checksum, is the one ReceiveFileBody reads; change
  // both together.
  std::vector<uint8_t> payload;
  kwnet::Writer w(payload);
  w.U64(sent);
  w.U32(crc);
  return payload;
}

// A connected, non-blocking socket from this host's address to the peer's
// (where names the peer in failure texts), or none with the failure in
// failure. timedOut: the peer did not answer before the deadline.
kwio::KwFd ConnectToPeer(const kwnet::HostEntry& self, const kwnet::HostEntry& remote,
                         const std::string& where, const kwclock::Deadline& deadline,
                         int timeoutSec, bool& timedOut, std::string& failure) {
  // Non-blocking, so that connect returns at once and the poll loop below can keep the deadline.
  // Close-on-exec keeps the socket out of programs this process starts.
  kwio::KwFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) {
    failure = std::string("cannot create a socket: ") + std::strerror(errno);
    return socket;
  }
  const int fd = socket.get();
  struct sockaddr_in local {};
  local.sin_family = AF_INET;
  // addressBE goes in unconverted, so it has to be in network byte order already. The port of a
  // table entry is in host order and is converted with htons further down.
  local.sin_addr.s_addr = self.addressBE;
  local.sin_port = 0;
  // Binding first fixes the source address the peer sees, which matters on a host with several
  // addresses. Port 0 lets the system choose a free one.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    // errno is saved first, because building the text may allocate and change it.
    int e = errno;
    failure = "cannot bind to this host's address " + self.address + ": " + std::strerror(e);
    return kwio::KwFd();
  }
  struct sockaddr_in peer {};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = remote.addressBE;
  peer.sin_port = htons(remote.port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    if (errno != EINPROGRESS) {
      int e = errno;
      failure = "cannot connect to " + where + ": " + std::strerror(e);
      return kwio::KwFd();
    }
    for (;;) {
      // Zero means the deadline has passed. A negative value means there is none, and then the
      // loop goes on until the attempt itself ends.
      int64_t left = deadline.RealMsLeft();
      if (left == 0) {
        timedOut = true;
        failure = "no answer from " + where + " within " + Seconds(timeoutSec);
        return kwio::KwFd();
      }
      struct pollfd p {};
      p.fd = fd;
      p.events = POLLOUT;
      // Waits in slices of at most half a second and then looks at the deadline again. With 1200
      // ms left the waits are 500, 500 and 200 ms.
      int rc = ::poll(&p, 1, (left < 0 || left > 500) ? 500 : static_cast<int>(left));
      if (rc < 0 && errno != EINTR) {
        int e = errno;
        failure = "cannot connect to " + where + ": " + std::strerror(e);
        return kwio::KwFd();
      }
      // A positive result says only that the attempt is over, not that it succeeded. A slice that
      // ran out (0) or a signal (EINTR) goes round again.
      if (rc > 0) break;
    }
    // The outcome of a non-blocking connect is kept in SO_ERROR: 0 when connected, otherwise the
    // errno value that a blocking connect would have given.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
      failure = "cannot connect to " + where + ": " + std::strerror(soerr);
      return kwio::KwFd();
    }
  }
  // Switches off Nagle's algorithm, which would hold back small frames while earlier bytes are
  // unacknowledged. This protocol often waits for the answer to a small frame. The result is not
  // tested, as the session works without it.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return socket;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and state.

CKwNetwork::CKwNetwork() = default;

// The serving end, built on a connection that is already open. It counts as attached from the
// start, since no hello is exchanged here. m_serving stays set for the object's life and decides
// which XML size limits apply and whether the peer is told of an answer too large to send.
CKwNetwork::CKwNetwork(int fd, const Peer& peer)
    : m_conn(new Connection(fd)), m_attached(true), m_serving(true), m_peer(peer) {}

// Closes without a word to the peer. A caller that wants an orderly end calls Disconnect,
// ReplyDisconnect or AbortConnection first.
CKwNetwork::~CKwNetwork() {
  CloseNow();
}

// Records the text and leaves the session usable. The text is kept because CheckUsable quotes it
// when a later call finds the session broken or ended.
CTqError CKwNetwork::Fail(int32_t code, const std::string& text) {
  m_lastError = text;
  return CTqError(code, text);
}

// For failures after which the two sides no longer agree on where the next frame starts, or the
// connection is gone. m_broken makes CheckUsable refuse further work until an attach clears it.
CTqError CKwNetwork::Broken(int32_t code, const std::string& text) {
  m_broken = true;
  return Fail(code, text);
}

// The mangled name when one is known, else the address. Used for texts only.
std::string CKwNetwork::PeerLabel() const {
  if (!m_peer.mangledName.empty()) return "[" + m_peer.mangledName + "]";
  return "[" + m_peer.address + "]";
}

// The gate the sending and receiving methods pass first. With settleOffer, a file offer nobody
// answered is refused before anything else happens, because its sender is blocked waiting for a
// verdict. ReceiveFileImpl passes false, as it is about to give that verdict itself.
CTqError CKwNetwork::CheckUsable(bool settleOffer) {
  if (settleOffer && m_fileOffered && m_conn && m_attached && !m_broken && !m_peerEnded &&
      !m_interrupted) {
    // A file offer that was never answered: the sender waits for a verdict.
    RefuseFile("", "the receiver did not take the file", 60);
  }
  // The state is tested after the refusal, since sending that refusal may itself have broken the
  // session. Interruption comes first, so that a stopping service is reported as such and not as a
  // lost connection.
  if (m_interrupted)
    return Fail(E_SERVICE_STOPPING, "the host service is stopping; the session is closed");
  if (!m_conn || !m_attached) return Fail(E_NOT_CONNECTED, "the session is not connected");
  if (m_broken)
    return Fail(E_CONNECTION_LOST,
                "the connection to " + PeerLabel() + " is broken: " + m_lastError);
  if (m_peerEnded)
    return Fail(E_CONNECTION_LOST,
                "the session with " + PeerLabel() + " has ended: " + m_lastError);
  return CTqError();
}

// m_connMu is taken because Interrupt uses m_conn under the same lock and may run on another
// thread. m_broken, m_peerEnded and m_lastError survive, so that the reason can still be asked for
// after closing; Reset clears them.
void CKwNetwork::CloseNow() {
  std::lock_guard<std::mutex> lock(m_connMu);
  m_conn.reset();
  m_attached = false;
  m_pending.reset();
  m_fileOffered = false;
}

// Ends the sending direction first and then reads what still comes in for up to drainRealMs.
// Closing a TCP socket with unread input can reset the connection, and the peer could then lose
// the last frame sent to it. With 0 nothing is drained.
void CKwNetwork::CloseGracefully(int64_t drainRealMs) {
  {
    // The inner block ends before CloseNow is called, since CloseNow locks the same mutex and a
    // std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> lock(m_connMu);
    if (m_conn) {
      m_conn->ShutdownWrite();
      if (drainRealMs > 0) m_conn->Drain(drainRealMs);
    }
  }
  CloseNow();
}

// Brings the session back to its state before an attach. m_interrupted is left as it is, so a
// session closed by a stopping service does not come back to life; the subsystem id and the
// compression choice are kept too.
void CKwNetwork::Reset() {
  CloseNow();
  m_sweptFolders.clear();
  m_lastPlaced = PlacedFile();
  m_broken = false;
  m_peerEnded = false;
  m_peerAborted = false;
  m_peer = Peer();
  m_lastError.clear();
}

// Looks at local state only: a broken session that was not closed yet still counts as connected.
// IsConnectionGood gives the stricter answer.
bool CKwNetwork::IsConnected() const {
  return m_conn && m_attached && !m_interrupted;
}

// Fails, leaving the outputs alone, unless the latest receive put its file in place:
// ReceiveFileImpl clears the record at its start. headLength is smaller than 4 for a shorter file,
// so a file of 2 bytes gives 2 and the remaining head bytes mean nothing.
bool CKwNetwork::GetLastPlacedFile(unsigned char head[4], size_t& headLength,
                                   unsigned int& mode) const {
  if (!m_lastPlaced.valid) return false;
  std::memcpy(head, m_lastPlaced.head, sizeof m_lastPlaced.head);
  headLength = m_lastPlaced.headLength;
  mode = m_lastPlaced.mode;
  return true;
}

bool CKwNetwork::IsConnectionGood() const {
  if (!IsConnected() || m_broken || m_peerEnded) return false;
  // A message that was already read can still be taken even if the peer has closed since, so the
  // socket is not asked in that case.
  if (m_pending) return true;
  return !m_conn->PeerClosed();
}

// True only for an orderly end. An error frame from the peer, or an end in the middle of a frame,
// also sets m_broken and so does not count; neither does an abort.
bool CKwNetwork::PeerClosed() const {
  return m_peerEnded && !m_broken && !m_peerAborted;
}

// Frame headers carry the low 32 bits only: 0x100000005 is sent as 5.
void CKwNetwork::SetSubSystemId(unsigned long long id) {
  m_subSystemId = id;
}

// Affects sending only. A received frame says by its own flag whether it is compressed, so the two
// sides need not have the same setting.
void CKwNetwork::SetDataCompression(bool on) {
  m_compress = on;
}

// Replaces the hook for all sessions of the process; an empty one lets every offer pass that
// stage. A receive that has already copied the former hook still finishes with it.
void CKwNetwork::SetFileAcceptHook(KwFileAcceptHook hook) {
  std::lock_guard<std::mutex> lock(g_hookMu);
  g_acceptHook = std::move(hook);
}

// ---------------------------------------------------------------------------
// Frames.

// The room a frame's payload takes in the payload budget as its bytes arrive.
class CKwNetwork::PayloadRoom : public Connection::Room {
 public:
  // Keeps references to the session, the frame and the deadline, so it must not outlive them.
  // ReadPayload makes it on its own stack for that reason.
  PayloadRoom(CKwNetwork& session, Frame& frame, const kwclock::Deadline& deadline, bool mayWait)
      : m_session(session), m_frame(frame), m_deadline(deadline), m_mayWait(mayWait) {}
  bool Take(size_t n) override;
  void GiveBack(size_t n) override;

 private:
  CKwNetwork& m_session;
  Frame& m_frame;
  const kwclock::Deadline& m_deadline;
  // When false, Take books its bytes at once and does not fail, so IO_NO_ROOM can come only from a
  // reader that may wait.
  const bool m_mayWait;
};

// Reads one header and then its payload. A failure before the first header byte leaves the stream
// in step, while a later one breaks the session. timedOut is only raised here, not cleared, so the
// caller sets it to false beforehand. onlyKind 0 accepts every kind.
CTqError CKwNetwork::ReadFrame(Frame& frame, const kwclock::Deadline& deadline, int timeoutSec,
                               bool& timedOut, bool pieceExpected, uint8_t onlyKind) {
  uint8_t hdr[kwnet::kFrameHeaderSize];
  size_t got = 0;
  Connection::Io r = m_conn->ReadExact(hdr, sizeof hdr, deadline, got);
  if (r != Connection::IO_OK) {
    switch (r) {
      case Connection::IO_TIMEOUT:
        timedOut = true;
        // Nothing of a frame was consumed, so the next read starts cleanly and the session stays
        // usable. With even one header byte read, the rest could no longer be told from a new
        // header, hence Broken below.
        if (got == 0)
          return Fail(E_INACTIVE,
                      "nothing arrived from " + PeerLabel() + " within " + Seconds(timeoutSec));
        return Broken(E_INACTIVE, "the message from " + PeerLabel() +
                                      " stopped in its header for " + Seconds(timeoutSec));
      case Connection::IO_EOF:
        // A close between two frames is an orderly end and is recorded as m_peerEnded without
        // m_broken. PeerClosed and Disconnect rely on that difference.
        if (got == 0) {
          m_peerEnded = true;
          return Fail(E_CONNECTION_LOST, "the connection was closed by " + PeerLabel());
        }
        return Broken(E_CONNECTION_LOST,
                      PeerLabel() + " went away in the middle of a message header");
      case Connection::IO_INTERRUPTED:
        return Broken(E_SERVICE_STOPPING, "the host service is stopping; the session is closed");
      default:
        return Broken(E_CONNECTION_LOST, "reading from " + PeerLabel() +
                                             " failed: " + std::strerror(m_conn->LastErrno()));
    }
  }
  std::string why;
  // The length of the payload stands in the header, so a header that cannot be read leaves no way
  // to find the next frame.
  if (!kwnet::ParseHeader(hdr, frame, why))
    return Broken(E_PROTOCOL, "malformed frame from " + PeerLabel() + ": " + why);
  if (onlyKind != 0 && frame.kind != onlyKind) {
    // Not the frame this side waits for: its payload is left unread, and the
    // session is fit only to be refused.
    kwnet::PayloadBytes().swap(frame.payload);
    frame.hold.reset();
    // No error is returned, so the caller has to compare frame.kind itself. The flag stops further
    // reading, which would take the unread payload for a header, while SendControl does not test
    // it and can still carry the refusal.
    m_broken = true;
    return CTqError();
  }
  return ReadPayload(frame, deadline, timeoutSec, timedOut, pieceExpected);
}

// Reads the payload into place and books its memory as the bytes arrive. A plain payload goes
// directly into frame.payload. A compressed one is read into a local buffer, its announced length
// is checked, room for the inflated bytes is booked, and only then is it inflated.
CTqError CKwNetwork::ReadPayload(Frame& frame, const kwclock::Deadline& deadline, int timeoutSec,
                                 bool& timedOut, bool pieceExpected) {
  const bool compressed = (frame.flags & kwnet::kFlagCompressed) != 0;
  const size_t total = frame.wireLength;
  // The share grows as the bytes arrive: a frame whose bytes do not come
  // holds nothing. Its earlier payload's share goes first.
  frame.hold = std::make_shared<KwBudgetHold>();
  KwBudgetParty party;
  party.name = m_peer.address;
  party.mainhost = m_peer.isMainhost;
  frame.hold->Begin(kwnet::PayloadBudget(), party);
  // The storage is made for the whole payload at once; its pages become
  // resident only as the bytes arrive.
  kwnet::PayloadBytes packed;
  kwnet::PayloadBytes& wire = compressed ? packed : frame.payload;
  // Emptied before it is resized, so that a frame object reused for the next file piece does not
  // carry its old bytes along when the storage has to grow.
  wire.clear();
  wire.resize(total);
  // A compressed payload announces its inflated length in its first bytes:
  // they are read first, so that the share it may wait for covers both.
  PayloadRoom room(*this, frame, deadline, false);
  // done counts the payload bytes of earlier reads and got those of the current one; failure texts
  // report their sum, so the four length bytes are not left out.
  size_t done = 0;
  size_t got = 0;
  uint32_t plain = 0;
  Connection::Io r;
  // A compressed payload under 4 bytes has no room for the length. plain then stays 0, and the
  // check below is given that 0.
  if (compressed && total >= 4) {
    r = m_conn->ReadArriving(wire.data(), 4, deadline, got, room);
    if (r != Connection::IO_OK) return PayloadFailure(frame, r, got, timeoutSec, timedOut);
    done = 4;
    // Big-endian: the bytes 00 01 00 00 give 65536. Each of the upper bytes is widened before its
    // shift, because a byte of 0x80 or more shifted by 24 would not fit a signed int.
    plain = static_cast<uint32_t>(wire[0]) << 24 | static_cast<uint32_t>(wire[1]) << 16 |
            static_cast<uint32_t>(wire[2]) << 8 | wire[3];
  }
  std::string why;
  // Checked while only four bytes have been read, so a frame with an unacceptable announcement
  // costs neither the rest of its payload nor the memory it asks for.
  if (compressed && !kwnet::CheckInflatedLength(total, plain, InflatedLimit(frame.kind), why)) {
    frame.hold.reset();
    return Broken(E_PROTOCOL, "malformed " + std::string(kwnet::KindName(frame.kind)) +
                                  " frame from " + PeerLabel() + ": " + why);
  }
  // A small payload, or a file piece this side asked for, takes its share
  // without waiting; a larger one waits for room as its bytes arrive.
  const size_t share = total + plain;
  const bool mayWait =
      share >= kSmallMessageShare && !(pieceExpected && frame.kind == kwnet::FK_FILE_DATA);
  PayloadRoom payloadRoom(*this, frame, deadline, mayWait);
  r = m_conn->ReadArriving(wire.data() + done, total - done, deadline, got, payloadRoom);
  if (r == Connection::IO_NO_ROOM) return NoRoomFailure(frame, share);
  if (r != Connection::IO_OK) return PayloadFailure(frame, r, done + got, timeoutSec, timedOut);
  if (compressed) {
    // The wire bytes were booked while they arrived. The inflated part is booked here, before
    // InflatePayload needs the memory.
    if (!payloadRoom.Take(plain)) return NoRoomFailure(frame, share);
    if (!kwnet::InflatePayload(packed, frame, InflatedLimit(frame.kind), why)) {
      frame.hold.reset();
      return Broken(E_PROTOCOL, "malformed " + std::string(kwnet::KindName(frame.kind)) +
                                    " frame from " + PeerLabel() + ": " + why);
    }
  }
  frame.hold->Finish();
  return CTqError();
}

// Common end of a payload that did not arrive whole. The session is broken in each case, because
// the remaining bytes of the frame could still come and would be taken for a header.
CTqError CKwNetwork::PayloadFailure(Frame& frame, int io, size_t done, int timeoutSec,
                                    bool& timedOut) {
  // Swapping with an empty buffer gives the storage back, whereas clear() could keep it. The
  // budget share goes with it, so a failed frame holds no memory while its owner deals with the
  // error.
  kwnet::PayloadBytes().swap(frame.payload);
  frame.hold.reset();
  std::string what = std::string(kwnet::KindName(frame.kind)) + " message from " + PeerLabel() +
                     " ended after " + std::to_string(done) + " of " +
                     std::to_string(frame.wireLength) + " bytes";
  if (io == Connection::IO_TIMEOUT) {
    timedOut = true;
    return Broken(E_INACTIVE, "the " + what + " (time-out " + Seconds(timeoutSec) + ")");
  }
  if (io == Connection::IO_INTERRUPTED)
    return Broken(E_SERVICE_STOPPING, "the host service is stopping; the session is closed");
  return Broken(E_CONNECTION_LOST, "the " + what + ": the peer went away");
}

CTqError CKwNetwork::NoRoomFailure(Frame& frame, size_t share) {
  kwnet::PayloadBytes().swap(frame.payload);
  frame.hold.reset();
  // PayloadRoom::Take returns false for a stopping service as well as for a full budget, so the
  // two are told apart here and the stop is reported as what it is.
  if (m_interrupted || m_conn->Interrupted())
    return Broken(E_SERVICE_STOPPING, "the host service is stopping; the session is closed");
  KwMemoryBudget& budget = kwnet::PayloadBudget();
  // The figure is read after this frame's own share was dropped, so it shows what other messages
  // hold.
  return Broken(E_TOO_LARGE, "no memory for the " + std::string(kwnet::KindName(frame.kind)) +
                                 " frame from " + PeerLabel() + ": no room to read its " +
                                 std::to_string(share) + " bytes: the host holds " +
                                 std::to_string(budget.InUse()) + " bytes of large messages");
}

// Books n more bytes for the frame. When it may wait, it tries again in slices until the bytes
// fit, the wait is used up or the session is interrupted. False does not say which of the last two
// it was; NoRoomFailure finds out.
bool CKwNetwork::PayloadRoom::Take(size_t n) {
  KwBudgetHold& hold = *m_frame.hold;
  if (!m_mayWait) {
    hold.GrowNow(n);
    return true;
  }
  // Waits in slices, so that a service that stops is not kept waiting; each
  // wait for room lasts a minute at most, and never past the deadline.
  int64_t waitMs = KwMessageShareWaitMs();
  const int64_t left = m_deadline.RealMsLeft();
  // A negative rest means no deadline, and then only the general limit of the wait counts.
  if (left >= 0 && left < waitMs) waitMs = left;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    if (m_session.m_interrupted || m_session.m_conn->Interrupted()) return false;
    const int64_t rest = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  end - std::chrono::steady_clock::now())
                                                  .count());
    // With 400 ms to wait the slices are about 250 and 150 ms. When the time is used up already,
    // slice is 0 and Grow is still asked once without waiting.
    const int64_t slice = std::min<int64_t>(rest, 250);
    if (hold.Grow(n, slice)) return true;
    // The slice covered all that was left, so this was the last try.
    if (slice == rest) return false;
  }
}

void CKwNetwork::PayloadRoom::GiveBack(size_t n) {
  KwBudgetHold& hold = *m_frame.hold;
  // Clamped, because the subtraction is unsigned: giving back 300 of 1000 bytes keeps 700, and
  // giving back 1200 keeps 0 instead of a huge number.
  hold.Keep(hold.Bytes() > n ? hold.Bytes() - n : 0);
}

// Gives the waiting frame if there is one, else reads a new one. With keep the frame also stays in
// m_pending for a later receiver. A waiting frame is handed out whatever the time-out.
CTqError CKwNetwork::NextFrame(Frame& frame, int timeoutSec, bool& timedOut, bool keep) {
  if (m_pending) {
    if (keep) {
      frame = *m_pending;
    } else {
      // Moved and not copied, since the payload may be large.
      frame = std::move(*m_pending);
      m_pending.reset();
    }
    return CTqError();
  }
  kwclock::Deadline deadline(HostMs(timeoutSec));
  CTqError err = ReadFrame(frame, deadline, timeoutSec, timedOut);
  if (err.IsError()) return err;
  // Stored only after a complete read, so m_pending does not hold half a frame.
  if (keep) m_pending = std::make_unique<Frame>(frame);
  return err;
}

// Common start of the receivers: clears timedOut, tests the session (which refuses a file offer
// left unanswered) and hands the frame over. m_pending is empty afterwards, so a caller that
// cannot use the frame has to put it back itself.
CTqError CKwNetwork::TakeNextFrame(Frame& frame, kwsHostProtocolHeader* header, int timeoutSec,
                                   bool& timedOut) {
  timedOut = false;
  CTqError err = CheckUsable();
  if (err.IsError()) return err;
  err = NextFrame(frame, timeoutSec, timedOut, false);
  if (err.IsError()) return err;
  CopyHeader(frame, header);
  return err;
}

void CKwNetwork::DropPending() {
  m_pending.reset();
}

// Turns the peer's last frame into an error. Both kinds end the session, but only an error frame
// also marks it broken, so PeerClosed still reports an end frame as orderly.
CTqError CKwNetwork::PeerEndFrame(const Frame& frame) {
  uint32_t number = 0;
  const std::string text = ReasonOf(frame, number);
  m_peerEnded = true;
  if (frame.kind == kwnet::FK_ERROR) {
    // Only numbers whose top byte is 0x09 are passed on: 0x09000012 stays as it is, while 0 or
    // 0x0a000001 becomes ERRNUM_CONNECTION_LOST. An error frame can therefore not arrive here as
    // the code 0.
    if ((number & 0xff000000u) != 0x09000000u) number = ERRNUM_CONNECTION_LOST;
    return Broken(Code(number), PeerLabel() + " ended the session with an error: " + text);
  }
  return Fail(E_CONNECTION_LOST, PeerLabel() + " ended the session: " + text);
}

// Turns the result of a write into the session's state. Every failure breaks the session, since
// part of a frame may be out already and the peer could not find the start of the next one.
CTqError CKwNetwork::WriteFailure(int io, const char* what, int timeoutSec, bool& timedOut,
                                  int stallSec) {
  switch (io) {
    case Connection::IO_OK:
      return CTqError();
    case Connection::IO_TIMEOUT:
      timedOut = true;
      return Broken(E_INACTIVE, PeerLabel() + " did not take the " + what + " message within " +
                                    Seconds(timeoutSec));
    // Not the deadline of the whole message: the peer took no bytes for stallSec seconds in a row.
    // The text tells a peer that took nothing at all from one that stopped half-way.
    case Connection::IO_STALLED: {
      timedOut = true;
      const std::string limit = "] s (UpdateFlags/nAnswerStallTimeOutInSec): the session is ended";
      const size_t taken = m_conn->Taken();
      if (taken == 0)
        return Broken(E_INACTIVE, PeerLabel() + " took no byte of the " + what + " message for [" +
                                      std::to_string(stallSec) + limit);
      // Host seconds from the start of the send to the last bytes taken.
      const long long took =
          std::llround(static_cast<double>(m_conn->TakenRealMs()) / kwclock::Scale() / 1000.0);
      // The time is given in host seconds, as the time-outs are. With a clock scale of 0.5, 3000
      // real milliseconds give 3000 / 0.5 / 1000 = 6 s, rounded to the nearest second.
      return Broken(E_INACTIVE, PeerLabel() + " took " + std::to_string(taken) + " bytes of the " +
                                    what + " message in [" + std::to_string(took) +
                                    "] s, then none for [" + std::to_string(stallSec) + limit);
    }
    case Connection::IO_INTERRUPTED:
      return Broken(E_SERVICE_STOPPING, "the host service is stopping; the session is closed");
    case Connection::IO_EOF:
      // Set together with m_broken, so PeerClosed does not report a connection lost while sending
      // as an orderly end.
      m_peerEnded = true;
      return Broken(E_CONNECTION_LOST,
                    "the connection to " + PeerLabel() + " was lost while sending");
    default:
      return Broken(E_CONNECTION_LOST,
                    "sending to " + PeerLabel() + " failed: " + std::strerror(m_conn->LastErrno()));
  }
}

// Only the attaching side receives XML answers, and only they may inflate to kMaxXmlAnswer; the
// serving side holds requests to the ordinary limit. SendLimit is the mirror image, and the two
// must change together, or one side sends what the other rejects.
size_t CKwNetwork::InflatedLimit(uint8_t kind) const {
  return kind == kwnet::FK_XML && !m_serving ? kwnet::kMaxXmlAnswer : kwnet::MaxPayload(kind);
}

// A limit on the bytes before compression. The limit on the wire is MaxPayload for both sides, so
// an XML answer above that can leave only when it compresses below it.
size_t CKwNetwork::SendLimit(uint8_t kind) const {
  return kind == kwnet::FK_XML && m_serving ? kwnet::kMaxXmlAnswer : kwnet::MaxPayload(kind);
}

// Nothing of the message has been sent yet, so the attaching side gets a plain error and can go
// on. On the serving side the peer is waiting for an answer that will not come, which is why the
// session is ended there.
CTqError CKwNetwork::TooLargeToSend(uint8_t kind, size_t length, size_t limit, bool compressed,
                                    int timeoutSec) {
  std::string text = std::string("the ") + kwnet::KindName(kind) + " message of " +
                     std::to_string(length) + " bytes exceeds the limit of " +
                     std::to_string(limit) + " bytes";
  if (compressed) text += ", compressed as well";
  // An error frame is excluded because the notice below is one itself: if it were too large,
  // SendControl would lead back here without end.
  if (!m_serving || kind == kwnet::FK_ERROR) return Fail(E_TOO_LARGE, text);
  // The peer waits for this answer: it is told why none comes, and the
  // session ends.
  bool timedOut = false;
  // The notice gets at most 60 s, also when there is no time-out: -1 and 300 both become 60, while
  // 10 stays 10. Its own timedOut is local, so the caller's flag keeps its value.
  SendControl(kwnet::FK_ERROR, 0, static_cast<int32_t>(ERRNUM_TOO_LARGE),
              "no answer can be sent: " + text, timeoutSec < 0 || timeoutSec > 60 ? 60 : timeoutSec,
              timedOut);
  if (m_conn) m_conn->ShutdownWrite();
  return Broken(E_TOO_LARGE, text);
}

// Checks the plain length, compresses if that is allowed and useful, checks the length on the wire
// and writes. Both checks come before the first byte leaves, so an oversized message does not
// leave a broken frame behind.
CTqError CKwNetwork::SendFrame(uint8_t kind, uint32_t msgId, const uint8_t* payload, size_t length,
                               const kwclock::Deadline& deadline, int timeoutSec, bool& timedOut,
                               bool allowCompress, uint16_t extraFlags) {
  const size_t wireLimit = kwnet::MaxPayload(kind);
  const size_t plain = length;
  if (plain > SendLimit(kind))
    return TooLargeToSend(kind, plain, SendLimit(kind), false, timeoutSec);
  // Has to live until WriteFrame returns, as payload may point into it. Payloads under 512 bytes
  // go plain. When CompressPayload fails, payload and length are unchanged and the plain bytes are
  // tried against the wire limit.
  std::vector<uint8_t> packed;
  uint16_t flags = extraFlags;
  // Compressed when the session compresses, and whatever it does when the
  // plain bytes exceed the limit on the wire.
  if (allowCompress && length >= 512 && (m_compress || length > wireLimit) &&
      kwnet::CompressPayload(payload, length, packed, 1, wireLimit)) {
    payload = packed.data();
    length = packed.size();
    flags |= kwnet::kFlagCompressed;
  }
  // The text reports the plain length, which the caller knows, and not the compressed one.
  if (length > wireLimit) return TooLargeToSend(kind, plain, wireLimit, allowCompress, timeoutSec);
  return WriteFrame(kind, msgId, flags, payload, length, deadline, timeoutSec, timedOut);
}

// Header and payload leave in one write under the send gate, so no frame of another sender, such
// as the notice of Interrupt, can land between them. Neither session state nor size limit is
// tested here; that is up to the caller.
CTqError CKwNetwork::WriteFrame(uint8_t kind, uint32_t msgId, uint16_t flags,
                                const uint8_t* payload, size_t length,
                                const kwclock::Deadline& deadline, int timeoutSec, bool& timedOut,
                                int stallSec) {
  uint8_t hdr[kwnet::kFrameHeaderSize];
  kwnet::PutHeader(hdr, kind, flags, static_cast<uint32_t>(m_subSystemId), msgId,
                   static_cast<uint32_t>(length));
  struct iovec iov[2];
  iov[0].iov_base = hdr;
  iov[0].iov_len = sizeof hdr;
  // struct iovec has no const form. The bytes are only read, so the cast does not break the
  // promise to the caller.
  iov[1].iov_base = const_cast<uint8_t*>(payload);
  iov[1].iov_len = length;
  Connection::Io r;
  {
    std::lock_guard<kwnet::SendGate> lock(m_conn->SendMutex());
    // A negative stallSec passes -1, that is no stall limit; 15 becomes 15000 ms.
    r = m_conn->WriteAll(iov, 2, deadline, stallSec < 0 ? -1 : stallSec * 1000LL);
  }
  return WriteFailure(r, kwnet::KindName(kind), timeoutSec, timedOut, stallSec);
}

// Writes several frames as one unit under the send gate. They go out as given: nothing is
// compressed and no length is tested, so callers must keep each payload within the limit of its
// kind.
CTqError CKwNetwork::SendFrames(const OutFrame* frames, size_t count,
                                const kwclock::Deadline& deadline, int timeoutSec, bool& timedOut) {
  // Sized for all headers at once, because iov keeps pointers into it and growing it later would
  // move them.
  std::vector<uint8_t> headers(count * kwnet::kFrameHeaderSize);
  std::vector<struct iovec> iov;
  for (size_t i = 0; i < count; ++i) {
    uint8_t* hdr = headers.data() + i * kwnet::kFrameHeaderSize;
    kwnet::PutHeader(hdr, frames[i].kind, frames[i].flags, static_cast<uint32_t>(m_subSystemId),
                     frames[i].msgId, static_cast<uint32_t>(frames[i].length));
    iov.push_back({hdr, kwnet::kFrameHeaderSize});
    iov.push_back({const_cast<uint8_t*>(frames[i].payload), frames[i].length});
  }
  Connection::Io r;
  {
    std::lock_guard<kwnet::SendGate> lock(m_conn->SendMutex());
    r = m_conn->WriteAll(iov.data(), static_cast<int>(iov.size()), deadline);
  }
  // The failure text speaks of a file message whatever the frames are, as both callers send parts
  // of a file transfer.
  return WriteFailure(r, "file", timeoutSec, timedOut);
}

// Sends a status number and a text, the layout ReasonOf reads. The text is cut to 4096 bytes. The
// session state is not tested, so a broken session can still send its last notice.
CTqError CKwNetwork::SendControl(uint8_t kind, uint32_t msgId, int32_t status,
                                 const std::string& text, int timeoutSec, bool& timedOut) {
  std::vector<uint8_t> payload;
  kwnet::Writer w(payload);
  w.U32(static_cast<uint32_t>(status));
  w.Text(text.substr(0, 4096));
  kwclock::Deadline deadline(HostMs(timeoutSec));
  return SendFrame(kind, msgId, payload.data(), payload.size(), deadline, timeoutSec, timedOut,
                   false);
}

// ---------------------------------------------------------------------------
// Attach.

CTqError CKwNetwork::Attach_RemoteDLL(const char* host, const kwsExecuteRemoteDllType* dll,
                                      const char* reserved, int timeoutSec) {
  bool timedOut = false;
  return Attach_RemoteDLL(host, dll, reserved, timeoutSec, timedOut);
}

// Tests the arguments alone: nothing is sent and the current session is not touched, so a call
// refused here does no harm to it.
CTqError CKwNetwork::CheckAttachRequest(const char* host, const kwsExecuteRemoteDllType* dll,
                                        std::string& libKey, std::string& entryKey) {
  if (!host || !*host || !dll)
    return Fail(E_BAD_ARGUMENT, "attach needs a host name and a library descriptor");
  if (!FieldText(dll->libraryKey, sizeof dll->libraryKey, libKey) ||
      !FieldText(dll->entryKey, sizeof dll->entryKey, entryKey) ||
      !kwnet::IsValidEntryKey(libKey) || !kwnet::IsValidEntryKey(entryKey)) {
    return Fail(E_BAD_ARGUMENT, "malformed library key or entry key");
  }
  // Only a live session stands in the way. One that broke or was ended by the peer may attach
  // again without being closed first.
  if (IsConnected() && !m_broken && !m_peerEnded) {
    return Fail(E_UNEXPECTED, "the session is already attached to " + PeerLabel());
  }
  return CTqError();
}

CTqError CKwNetwork::LookUpAttachHosts(const char* host, kwnet::HostEntry& remote,
                                       kwnet::HostEntry& self) {
  kwnet::HostTable table;
  std::string error;
  if (!kwnet::CurrentHostTable(table, error)) return Fail(E_UNKNOWN_HOST, error);
  const kwnet::HostEntry* found = table.FindByName(host);
  if (!found)
    return Fail(E_UNKNOWN_HOST, "host [" + std::string(host) + "] is not in the host table " +
                                    kwnet::HostTablePath());
  // Copied, since found points into a table that goes away when this method returns.
  remote = *found;
  // This host's own entry is needed twice: its address is what the socket is bound to, and its
  // name goes into the hello.
  if (!kwnet::SelfEntry(self, error)) return Fail(E_UNKNOWN_HOST, error);
  return CTqError();
}

// Takes over the socket and notes who the peer is, as told by the host table and not by the peer.
// The lock covers only m_conn, which Interrupt reads. m_attached stays false until the hello is
// out.
void CKwNetwork::AdoptConnection(int fd, const kwnet::HostEntry& remote) {
  {
    std::lock_guard<std::mutex> lock(m_connMu);
    m_conn.reset(new Connection(fd));
  }
  m_peer.mangledName = remote.mangledName;
  m_peer.clientName = remote.clientName;
  m_peer.address = remote.address;
  m_peer.platformType = remote.platformType;
  m_peer.isMainhost = remote.isMainhost;
}

// Names the library entry wanted and waits for the verdict. On every failure the connection is
// closed, so the object does not stay half attached. Sending and waiting share the deadline that
// Attach_RemoteDLL started before connecting.
CTqError CKwNetwork::ExchangeHello(const std::string& libKey, const std::string& entryKey,
                                   const std::string& selfName, const std::string& where,
                                   const kwclock::Deadline& deadline, int timeoutSec,
                                   bool& timedOut) {
  std::vector<uint8_t> hello;
  kwnet::Writer w(hello);
  w.U32(0);
  w.Text(libKey);
  w.Text(entryKey);
  w.U64(m_jobId);
  w.Text(selfName);
  CTqError err = SendFrame(kwnet::FK_HELLO, 0, hello.data(), hello.size(), deadline, timeoutSec,
                           timedOut, false);
  if (err.IsError()) {
    CloseNow();
    return err;
  }
  m_attached = true;  // lets ReadFrame report on the peer
  Frame reply;
  err = ReadFrame(reply, deadline, timeoutSec, timedOut);
  if (err.IsError()) {
    CloseNow();
    // Fail comes after CloseNow and puts the context in front of the text, while the code of the
    // read failure is kept.
    return Fail(err.GetErrorCode(), "attach to " + where + " failed: " + err.AsString());
  }
  if (reply.kind == kwnet::FK_HELLO_OK) {
    m_broken = m_peerEnded = false;
    return CTqError();
  }
  if (reply.kind == kwnet::FK_ERROR) {
    uint32_t number = 0;
    const std::string text = ReasonOf(reply, number);
    // As in PeerEndFrame, a number outside the 0x09 family is not passed on, but here it becomes
    // ERRNUM_ATTACH_REFUSED.
    if ((number & 0xff000000u) != 0x09000000u) number = ERRNUM_ATTACH_REFUSED;
    // Nothing more is expected after the refusal, so the sending side is shut down and the
    // connection closed without draining.
    CloseGracefully(0);
    return Fail(Code(number), "host " + where + " refused the attach to library key [" + libKey +
                                  "] entry key [" + entryKey + "]: " + text);
  }
  CloseNow();
  return Fail(E_PROTOCOL, "unexpected " + std::string(kwnet::KindName(reply.kind)) +
                              " frame from " + where + " during attach");
}

// Checks the request, drops the old state, looks both hosts up, connects and exchanges the hello.
// One deadline covers the last two steps: with 30 s, a connect that takes 20 leaves 10 for the
// hello.
CTqError CKwNetwork::Attach_RemoteDLL(const char* host, const kwsExecuteRemoteDllType* dll,
                                      const char* /*reserved*/, int timeoutSec, bool& timedOut) {
  timedOut = false;
  std::string libKey, entryKey;
  CTqError err = CheckAttachRequest(host, dll, libKey, entryKey);
  if (err.IsError()) return err;
  // Only after the request passed its checks: done earlier, a bad argument would close a session
  // that works.
  Reset();

  kwnet::HostEntry remote, self;
  err = LookUpAttachHosts(host, remote, self);
  if (err.IsError()) return err;
  kwclock::Deadline deadline(HostMs(timeoutSec));
  std::string where =
      "[" + remote.mangledName + "] at " + remote.address + ":" + std::to_string(remote.port);
  std::string failure;
  kwio::KwFd fd = ConnectToPeer(self, remote, where, deadline, timeoutSec, timedOut, failure);
  // Every failure to connect has this code, a late peer included; timedOut is what tells that one
  // apart.
  if (!fd) return Fail(E_CONNECT_FAILED, failure);
  // release() hands the descriptor over, so that it is not closed a second time when fd goes out
  // of scope.
  AdoptConnection(fd.release(), remote);
  return ExchangeHello(libKey, entryKey, self.mangledName, where, deadline, timeoutSec, timedOut);
}

// ---------------------------------------------------------------------------
// Peek and legacy records.

CTqError CKwNetwork::PeekDataFormat(DataFormatType_e& format, int timeoutSec, bool& timedOut) {
  // Waits until a frame is there, tells its format and leaves it in m_pending for the receiver
  // that fits. Asking again gives the same answer without reading anything.
  format = DATA_FORMAT_NONE;
  timedOut = false;
  CTqError err = CheckUsable();
  if (err.IsError()) return err;
  if (!m_pending) {
    // Read straight into the waiting place: a large payload is never copied.
    std::unique_ptr<Frame> fresh = std::make_unique<Frame>();
    kwclock::Deadline deadline(HostMs(timeoutSec));
    err = ReadFrame(*fresh, deadline, timeoutSec, timedOut);
    if (err.IsError()) return err;
    // Put in place only when complete, so a failed read leaves nothing waiting.
    m_pending = std::move(fresh);
  }
  switch (m_pending->kind) {
    case kwnet::FK_XML:
      format = DATA_FORMAT_XML;
      return err;
    case kwnet::FK_XDR:
      format = DATA_FORMAT_XDR;
      return err;
    case kwnet::FK_DISCONNECT:
    case kwnet::FK_ABORT:
      format = DATA_FORMAT_CONTROL;
      return err;
    default: {
      // Moved out before DropPending destroys it, since its text is still needed. Frames of these
      // kinds are consumed here, as no receiver would take them from the waiting place.
      Frame frame = std::move(*m_pending);
      DropPending();
      if (frame.kind == kwnet::FK_ERROR || frame.kind == kwnet::FK_END) return PeerEndFrame(frame);
      return Broken(E_PROTOCOL, "unexpected " + std::string(kwnet::KindName(frame.kind)) +
                                    " frame from " + PeerLabel());
    }
  }
}

// Reads nothing and does not wait: without a frame left waiting, by PeekDataFormat for instance,
// the answer is false. The frame stays where it is.
bool CKwNetwork::PeekLegacyMessage(unsigned long long& msgId, kwsHostProtocolHeader* header) const {
  if (!m_pending || m_pending->kind != kwnet::FK_XDR) return false;
  msgId = m_pending->msgId;
  CopyHeader(*m_pending, header);
  return true;
}

CTqError CKwNetwork::SendXDRMessage(unsigned long long msgId, kwsDatabuf_v2& buffer, int reserved,
                                    int timeoutSec) {
  bool timedOut = false;
  return SendXDRMessage(msgId, buffer, reserved, timeoutSec, timedOut);
}

CTqError CKwNetwork::SendXDRMessage(unsigned long long msgId, kwsDatabuf_v2& buffer,
                                    int /*reserved*/, int timeoutSec, bool& timedOut) {
  timedOut = false;
  CTqError err = CheckUsable();
  if (err.IsError()) return err;
  // The id field of the frame header has 32 bits; a larger id would be cut and arrive as another
  // message.
  if (msgId > 0xffffffffull) return Fail(E_BAD_ARGUMENT, "legacy message id out of range");
  uint32_t id = static_cast<uint32_t>(msgId);
  // An offer sent as a plain message would leave the exchange unfinished: the acceptance, the
  // pieces and the confirmation are handled by the PutFileRequest path alone.
  if (id == KWS_MSG_FILEXFER || id == KWS_MSG_FILEXFER80) {
    return Fail(E_BAD_ARGUMENT, "file transfer records are sent with PutFileRequest");
  }
  std::vector<uint8_t> bytes;
  // Encoded before anything is sent, so a record that cannot be encoded costs only this call and
  // not the session.
  CTqError enc = buffer.encode(id, bytes);
  if (enc.IsError())
    return Fail(E_BAD_MESSAGE, "cannot encode legacy message " + Hex(id) + ": " + enc.AsString());
  kwclock::Deadline deadline(HostMs(timeoutSec));
  return SendFrame(kwnet::FK_XDR, id, bytes.data(), bytes.size(), deadline, timeoutSec, timedOut,
                   true);
}

// length is the size on the wire, so for a compressed message it is the packed size and not that
// of the payload. Of the flags only the compressed bit is shown. A null header is allowed and
// skipped.
void CKwNetwork::CopyHeader(const kwnet::Frame& frame, kwsHostProtocolHeader* header) {
  if (!header) return;
  header->messageId = frame.msgId;
  header->subSystemId = frame.subsystemId;
  header->length = frame.wireLength;
  header->flags = frame.flags & kwnet::kFlagCompressed;
}

CTqError CKwNetwork::ReceiveXDRMessage(unsigned long& msgId, kwsDatabuf_v2& buffer,
                                       kwsHostProtocolHeader* header, int reserved, int timeoutSec,
                                       bool& timedOut) {
  // Started from the caller's value, so msgId comes back unchanged when no message was taken.
  unsigned long long id = msgId;
  CTqError err = ReceiveXDRMessage(id, buffer, header, reserved, timeoutSec, timedOut);
  msgId = static_cast<unsigned long>(id);
  return err;
}

CTqError CKwNetwork::ReceiveXDRMessage(unsigned long long& msgId, kwsDatabuf_v2& buffer,
                                       kwsHostProtocolHeader* header, int /*reserved*/,
                                       int timeoutSec, bool& timedOut) {
  // Taken, not copied; an XML message is put back for its own receiver.
  Frame frame;
  // Passing CheckUsable here also refuses a file that the previous message offered and nobody
  // took, so an offer has to be answered before the next receive.
  CTqError err = TakeNextFrame(frame, header, timeoutSec, timedOut);
  if (err.IsError()) return err;
  switch (frame.kind) {
    case kwnet::FK_XDR: {
      DropPending();
      msgId = frame.msgId;
      // An unknown id is not an error: the caller gets the id with an empty record and decides
      // itself. The frame was read whole, so the session stays in step.
      if (!kwxdr::IsKnown(frame.msgId)) {
        buffer.freeRecord();
        return CTqError();
      }
      bool fileOffer = frame.msgId == KWS_MSG_FILEXFER || frame.msgId == KWS_MSG_FILEXFER80;
      // Set before decoding, because RefuseFile needs it when decoding fails: pieces that follow
      // the offer have to be read away then.
      m_offerStreams = fileOffer && (frame.flags & kwnet::kFlagDataFollows) != 0;
      CTqError dec = buffer.decode(frame.msgId, frame.payload.data(), frame.payload.size());
      if (dec.IsError()) {
        if (fileOffer) {
          // The sender waits for an answer: refuse the file it offered.
          RefuseFile("", "malformed transfer record", timeoutSec);
        }
        return Fail(E_BAD_MESSAGE, "malformed legacy message " + Hex(frame.msgId) + " from " +
                                       PeerLabel() + ": " + dec.AsString());
      }
      if (frame.msgId == KWS_MSG_FILEXFER || frame.msgId == KWS_MSG_FILEXFER80) {
        // Noted only for an offer that could be decoded. ReceiveFileImpl compares the id, so an
        // offer made with one record type cannot be answered with the other.
        m_fileOffered = true;
        m_offeredMsgId = frame.msgId;
      }
      return CTqError();
    }
    case kwnet::FK_DISCONNECT:
    case kwnet::FK_ABORT:
      DropPending();
      msgId = frame.msgId;
      // Remembered so that AbortConnection answers with an abort reply and not with an abort of
      // its own.
      m_peerAborted = frame.kind == kwnet::FK_ABORT;
      buffer.freeRecord();
      return CTqError();
    case kwnet::FK_XML:
      // Put back by moving, so the message is not lost and the XML receiver finds it next. The
      // session stays usable.
      m_pending = std::make_unique<Frame>(std::move(frame));
      return Fail(E_UNEXPECTED,
                  "expected a legacy message from " + PeerLabel() + ", an XML message is waiting");
    case kwnet::FK_ERROR:
    case kwnet::FK_END:
      DropPending();
      return PeerEndFrame(frame);
    default:
      DropPending();
      return Broken(E_PROTOCOL, "unexpected " + std::string(kwnet::KindName(frame.kind)) +
                                    " frame from " + PeerLabel());
  }
}

void CKwNetwork::FreeReceivedMessage(unsigned long long /*msgId*/, kwsDatabuf_v2& buffer) {
  buffer.freeRecord();
}

// ---------------------------------------------------------------------------
// Files: sending side.

CTqError CKwNetwork::PutFileRequest(const char* sourceFolder, kwsFilexferRequest* request,
                                    int timeoutSec, bool& timedOut) {
  if (!request) return Fail(E_BAD_ARGUMENT, "no transfer record");
  // The size is passed by address because SendOpenedFile fills it from the opened file before the
  // record is encoded; whatever the caller had put there is replaced.
  return SendFileImpl(sourceFolder, KWS_MSG_FILEXFER, request, request->fileName, request->destDir,
                      &request->fileSize, timeoutSec, timedOut);
}

CTqError CKwNetwork::PutFileRequest(const char* sourceFolder, kwsFilexferRequest80* request,
                                    int timeoutSec, bool& timedOut) {
  if (!request) return Fail(E_BAD_ARGUMENT, "no transfer record");
  return SendFileImpl(sourceFolder, KWS_MSG_FILEXFER80, request, request->fileName,
                      request->destDir, &request->fileSize, timeoutSec, timedOut);
}

CTqError CKwNetwork::PutFileRequest(const kwfolder::Folder& sourceFolder,
                                    kwsFilexferRequest* request, int timeoutSec, bool& timedOut) {
  if (!request) return Fail(E_BAD_ARGUMENT, "no transfer record");
  return SendHeldFileImpl(sourceFolder, KWS_MSG_FILEXFER, request, request->fileName,
                          request->destDir, &request->fileSize, timeoutSec, timedOut);
}

namespace {

// The file name and destination folder of a transfer record: false when the
// name is missing or either is not terminated.
bool RecordNames(const char* fileName, const char* destDir, std::string& name, std::string& dest) {
  // An empty destination passes here, while an empty file name does not. The receiver refuses the
  // former, as it is not an absolute path.
  return FieldText(fileName, KWS_FILEXFER_TEXT_SIZE, name) && !name.empty() &&
         FieldText(destDir, KWS_FILEXFER_TEXT_SIZE, dest);
}

}  // namespace

// Reaches and opens the file before anything is sent, so a missing file costs the caller an error
// and leaves the session untouched.
CTqError CKwNetwork::OpenFileToSend(const char* sourceFolder, const char* fileName,
                                    const char* destDir, OutgoingFile& file) {
  std::string name, dest;
  if (!sourceFolder || !RecordNames(fileName, destDir, name, dest)) {
    return Fail(E_BAD_ARGUMENT, "transfer record without a valid file name, or no source folder");
  }
  file.src = std::string(sourceFolder) + "/" + name;
  // The file, named by the caller's folder and the record's name: its folder
  // reached here, at the edge (the path taken as written, "." and ".."
  // resolved by their text; from the configured root it lies below), and the
  // file opened from that folder's handle (a link that stays inside the root
  // followed, one that leads out refused).
  kwfolder::Folder folder;
  std::string leaf;
  CTqError opened =
      kwhost::ReachFromOutside(kwhost::AbsolutePath(file.src), kwfolder::kParent, folder, &leaf);
  // The outcome of either step goes to TakeFileToSend, which words the failure for both ways of
  // opening.
  if (opened.IsSuccess()) opened = folder.OpenFile(leaf, O_RDONLY, file.fd);
  return TakeFileToSend(opened, name, dest, file);
}

CTqError CKwNetwork::OpenHeldFileToSend(const kwfolder::Folder& sourceFolder, const char* fileName,
                                        const char* destDir, OutgoingFile& file) {
  std::string name, dest;
  if (!RecordNames(fileName, destDir, name, dest)) {
    return Fail(E_BAD_ARGUMENT, "transfer record without a valid file name, or no source folder");
  }
  // For messages only; the file itself is opened from the folder's handle and not from this path.
  file.src = sourceFolder.PathOf(name);
  // The file opened from the handle of the folder its caller holds (a link
  // that stays inside its root followed, one that leads out refused).
  return TakeFileToSend(sourceFolder.OpenFile(name, O_RDONLY, file.fd), name, dest, file);
}

// Common second half of both ways of opening: turns a failed open into an error, insists on a
// regular file, fixes the size and chooses how the file is sent.
CTqError CKwNetwork::TakeFileToSend(const CTqError& opened, const std::string& name,
                                    const std::string& dest, OutgoingFile& file) {
  if (opened.IsError())
    return Fail(E_FILE_IO, "cannot open " + file.src + ": " +
                               (kwfolder::IsRefusal(opened)
                                    ? opened.AsString()
                                    : std::string(std::strerror(kwfolder::Errno(opened)))));
  struct stat st;
  // Asked of the descriptor and not of the path, so the answer concerns the very file that will be
  // read.
  if (::fstat(file.fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return Fail(E_FILE_IO, file.src + " is not a regular file");
  // The size is fixed from here on. If the file grows later, only this many bytes are sent; if it
  // shrinks, the transfer fails.
  file.total = static_cast<uint64_t>(st.st_size);
  if (file.total > kwnet::kMaxEagerFile)
    ::posix_fadvise(file.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // A file of exactly kMaxEagerFile bytes still goes with its offer. This choice also fixes the
  // order of the exchange: an eager sender sends all before it reads an answer.
  file.eager = file.total <= kwnet::kMaxEagerFile;
  file.what = "file [" + name + "] to [" + dest + "] on " + PeerLabel();
  return CTqError();
}

// A large file sends its record alone and waits for the verdict. A small one sends record, data
// and end marker in one write, which saves a round trip; kFlagDataFollows tells the receiver which
// of the two it is.
CTqError CKwNetwork::SendFileOffer(uint32_t msgId, const std::vector<uint8_t>& record,
                                   OutgoingFile& file, int timeoutSec, bool& timedOut) {
  kwclock::Deadline offerDeadline(HostMs(timeoutSec));
  if (!file.eager)
    return SendFrame(kwnet::FK_XDR, msgId, record.data(), record.size(), offerDeadline, timeoutSec,
                     timedOut, false);
  // A small file goes with its offer: read it whole first, so that a read
  // failure stops it before anything is sent.
  std::vector<uint8_t> small(static_cast<size_t>(file.total));
  size_t got = 0;
  while (got < small.size()) {
    ssize_t n = ::read(file.fd.get(), small.data() + got, small.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // The end of the file before the expected size means that it was cut after its size was taken.
    // The offer has not left yet, so the peer does not notice.
    if (n <= 0)
      return Fail(E_FILE_IO,
                  "reading " + file.src + " failed: " +
                      (n == 0 ? std::string("the file became shorter") : std::strerror(errno)));
    got += static_cast<size_t>(n);
  }
  file.crc = kwnet::Crc32c(0, small.data(), small.size());
  file.sent = file.total;
  std::vector<uint8_t> endPayload = FileEndPayload(file.sent, file.crc);
  OutFrame frames[3] = {
      {kwnet::FK_XDR, msgId, kwnet::kFlagDataFollows, record.data(), record.size()},
      {kwnet::FK_FILE_DATA, 0, 0, small.data(), small.size()},
      {kwnet::FK_FILE_END, 0, 0, endPayload.data(), endPayload.size()}};
  // An empty file has no data frame. The end marker moves up and two frames are sent, the record
  // and an end marker that announces 0 bytes.
  if (small.empty()) frames[1] = frames[2];
  return SendFrames(frames, small.empty() ? 2 : 3, offerDeadline, timeoutSec, timedOut);
}

// Reads the verdict on the offer. After a plain refusal the session goes on; an answer that ends
// the session is completed here, so the caller need not reply to it.
CTqError CKwNetwork::AwaitFileAcceptance(const OutgoingFile& file, int timeoutSec, bool& timedOut) {
  const std::string& what = file.what;
  Frame answer;
  CTqError err = ReadFrame(answer, kwclock::Deadline(HostMs(timeoutSec)), timeoutSec, timedOut);
  if (err.IsError())
    return Fail(err.GetErrorCode(), "no answer to the offer of " + what + ": " + err.AsString());
  switch (answer.kind) {
    case kwnet::FK_FILE_ACCEPT:
      return CTqError();
    case kwnet::FK_FILE_REFUSE: {
      uint32_t number = 0;
      return Fail(E_FILE_REFUSED, what + " was refused: " + ReasonOf(answer, number));
    }
    case kwnet::FK_DISCONNECT: {
      bool t = false;
      // The receiver waits for this reply to its disconnect. Its result is ignored, because the
      // refusal is what the caller has to hear.
      ReplyDisconnect(timeoutSec, t);
      return Fail(E_FILE_REFUSED, what + " was refused: the receiver ended the session");
    }
    case kwnet::FK_ABORT: {
      // Set before AbortConnection, which then sends an abort reply instead of a second abort.
      m_peerAborted = true;
      bool t = false;
      AbortConnection(CTqError(E_FILE_REFUSED, "file refused"), timeoutSec, t);
      return Fail(E_FILE_REFUSED, what + " was refused: the receiver aborted the session");
    }
    case kwnet::FK_ERROR:
    case kwnet::FK_END: {
      CTqError e = PeerEndFrame(answer);
      return Fail(e.GetErrorCode(), what + " was refused: " + e.AsString());
    }
    default:
      return Broken(E_PROTOCOL, "unexpected " + std::string(kwnet::KindName(answer.kind)) +
                                    " frame from " + PeerLabel() + " in answer to a file offer");
  }
}

// Sends a large file piece by piece and closes with the end marker. Each piece has a deadline of
// its own, so the time-out limits how long one piece may hang and not the whole transfer.
CTqError CKwNetwork::StreamFilePieces(OutgoingFile& file, int timeoutSec, bool& timedOut) {
  const size_t pieceSize =
      static_cast<size_t>(std::min<uint64_t>(file.total, kwnet::kMaxFilePiece));
  std::unique_ptr<uint8_t[]> piece(
      new uint8_t[pieceSize]);  // not zeroed: every byte sent is read first
  bool compress = m_compress;
  CTqError err;
  while (file.sent < file.total) {
    // The last piece is whatever is left: with pieces of 4 bytes a file of 10 goes as 4, 4 and 2,
    // if each read delivers in full.
    size_t want = static_cast<size_t>(std::min<uint64_t>(file.total - file.sent, pieceSize));
    ssize_t n = ::read(file.fd.get(), piece.get(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Noted and not returned. The end marker still has to go out, or the receiver would wait for
      // pieces that do not come; AwaitFileConfirmation reports this text afterwards.
      file.readError =
          n == 0 ? "the file became shorter while it was sent" : std::string(std::strerror(errno));
      break;
    }
    // Computed over the plain bytes before any compression; the receiver computes its own over the
    // inflated payload, so the two can be compared.
    file.crc = kwnet::Crc32c(file.crc, piece.get(), static_cast<size_t>(n));
    kwclock::Deadline deadline(HostMs(timeoutSec));
    err = SendFrame(kwnet::FK_FILE_DATA, 0, piece.get(), static_cast<size_t>(n), deadline,
                    timeoutSec, timedOut, compress);
    if (err.IsError())
      return Fail(err.GetErrorCode(), "sending " + file.what + " failed: " + err.AsString());
    file.sent += static_cast<uint64_t>(n);
  }
  std::vector<uint8_t> endPayload = FileEndPayload(file.sent, file.crc);
  kwclock::Deadline endDeadline(HostMs(timeoutSec));
  err = SendFrame(kwnet::FK_FILE_END, 0, endPayload.data(), endPayload.size(), endDeadline,
                  timeoutSec, timedOut, false);
  if (err.IsError())
    return Fail(err.GetErrorCode(), "sending " + file.what + " failed: " + err.AsString());
  return err;
}

// Reads the receiver's final word. Only the number 0 means that the file is in place there; having
// sent all pieces is not enough.
CTqError CKwNetwork::AwaitFileConfirmation(const OutgoingFile& file, int timeoutSec,
                                           bool& timedOut) {
  const std::string& what = file.what;
  Frame done;
  CTqError err = ReadFrame(done, kwclock::Deadline(HostMs(timeoutSec)), timeoutSec, timedOut);
  if (err.IsError())
    return Fail(err.GetErrorCode(), "no confirmation of " + what + ": " + err.AsString());
  if (done.kind == kwnet::FK_ERROR || done.kind == kwnet::FK_END) {
    CTqError e = PeerEndFrame(done);
    return Fail(e.GetErrorCode(), "no confirmation of " + what + ": " + e.AsString());
  }
  if (done.kind != kwnet::FK_FILE_DONE) {
    return Broken(E_PROTOCOL, "unexpected " + std::string(kwnet::KindName(done.kind)) +
                                  " frame from " + PeerLabel() + " instead of a file confirmation");
  }
  kwnet::Reader rd(done.payload.data(), done.payload.size());
  uint32_t number = 0;
  std::string text;
  if (!rd.U32(number) || !rd.Text(text, kwnet::kMaxControlPayload)) {
    return Broken(E_PROTOCOL, "malformed file confirmation from " + PeerLabel());
  }
  // Tested before the receiver's number: after a failed read the receiver can only say that the
  // file is incomplete, and the cause is known on this side.
  if (!file.readError.empty())
    return Fail(E_FILE_IO, "reading " + file.src + " failed: " + file.readError);
  if (number != 0) {
    // A failure number outside the 0x09 family is replaced by ERRNUM_FILE_IO, and the receiver's
    // text is kept.
    if ((number & 0xff000000u) != 0x09000000u) number = ERRNUM_FILE_IO;
    return Fail(Code(number), what + " failed on the receiver: " + text);
  }
  return CTqError();
}

// Differs from SendHeldFileImpl only in how the file is opened. The session is tested first, so a
// dead session is reported even when the file is missing as well.
CTqError CKwNetwork::SendFileImpl(const char* sourceFolder, uint32_t msgId, const void* record,
                                  const char* fileName, const char* destDir, uint64_t* fileSize,
                                  int timeoutSec, bool& timedOut) {
  timedOut = false;
  CTqError err = CheckUsable();
  if (err.IsError()) return err;
  OutgoingFile file;
  err = OpenFileToSend(sourceFolder, fileName, destDir, file);
  if (err.IsError()) return err;
  return SendOpenedFile(msgId, record, fileSize, file, timeoutSec, timedOut);
}

CTqError CKwNetwork::SendHeldFileImpl(const kwfolder::Folder& sourceFolder, uint32_t msgId,
                                      const void* record, const char* fileName, const char* destDir,
                                      uint64_t* fileSize, int timeoutSec, bool& timedOut) {
  timedOut = false;
  CTqError err = CheckUsable();
  if (err.IsError()) return err;
  OutgoingFile file;
  err = OpenHeldFileToSend(sourceFolder, fileName, destDir, file);
  if (err.IsError()) return err;
  return SendOpenedFile(msgId, record, fileSize, file, timeoutSec, timedOut);
}

// Runs the exchange in its fixed order: offer, verdict, pieces, confirmation. The record is
// encoded after the size was written into it, because the receiver holds the transfer to that
// size. Each step starts its own time-out.
CTqError CKwNetwork::SendOpenedFile(uint32_t msgId, const void* record, uint64_t* fileSize,
                                    OutgoingFile& file, int timeoutSec, bool& timedOut) {
  CTqError err;
  *fileSize = file.total;
  std::vector<uint8_t> bytes;
  CTqError enc = kwxdr::Encode(msgId, record, bytes);
  if (enc.IsError())
    return Fail(E_BAD_MESSAGE,
                "cannot encode the transfer record of " + file.src + ": " + enc.AsString());
  err = SendFileOffer(msgId, bytes, file, timeoutSec, timedOut);
  if (err.IsError()) return err;
  err = AwaitFileAcceptance(file, timeoutSec, timedOut);
  if (err.IsError()) return err;
  // Stream the pieces. A read failure still ends the transfer in step with the
  // receiver: the end marker then announces fewer bytes and the receiver drops
  // the partial file.
  if (!file.eager) {
    err = StreamFilePieces(file, timeoutSec, timedOut);
    if (err.IsError()) return err;
  }
  return AwaitFileConfirmation(file, timeoutSec, timedOut);
}

// ---------------------------------------------------------------------------
// Files: receiving side.

CTqError CKwNetwork::RefuseFile(const std::string& fileName, const std::string& reason,
                                int timeoutSec) {
  // Tells the sender that the file is not wanted and reads away pieces that are already on their
  // way. It returns an error even when all went well: E_FILE_REFUSED for a refusal delivered on a
  // session that goes on, or the failure of the exchange itself.
  bool t = false;
  // Cleared before the frame is sent, so the same offer cannot be refused a second time by
  // CheckUsable, whatever becomes of the sending.
  m_fileOffered = false;
  std::vector<uint8_t> payload;
  kwnet::Writer w(payload);
  w.U32(ERRNUM_FILE_REFUSED);
  w.Text(reason);
  kwclock::Deadline deadline(HostMs(timeoutSec));
  CTqError err = SendFrame(kwnet::FK_FILE_REFUSE, 0, payload.data(), payload.size(), deadline,
                           timeoutSec, t, false);
  if (err.IsError()) return err;
  if (m_offerStreams) {
    // The pieces are on their way already: drop them, unwritten, up to the end marker.
    m_offerStreams = false;
    // One deadline for all the pieces together, unlike a real receive, which starts a new one for
    // each frame.
    kwclock::Deadline drainDeadline(HostMs(timeoutSec));
    Frame f;
    for (;;) {
      err = ReadFrame(f, drainDeadline, timeoutSec, t, true);
      if (err.IsError()) return err;
      if (f.kind == kwnet::FK_FILE_END) break;
      if (f.kind != kwnet::FK_FILE_DATA) {
        // Not part of the refused file, so it is the next message. It is kept for its receiver,
        // and the draining ends.
        m_pending = std::make_unique<Frame>(std::move(f));
        break;
      }
    }
  }
  return Fail(E_FILE_REFUSED,
              "file [" + fileName + "] from " + PeerLabel() + " refused: " + reason);
}

CTqError CKwNetwork::PutFileResponseImpersonate(bool accept, kwsFilexferRequest80* request,
                                                const char* peerClientName, int timeoutSec,
                                                bool& flag) {
  flag = false;
  if (!request) return Fail(E_BAD_ARGUMENT, "no transfer record");
  // With no list of allowed folders the ConfineToAllowed step is skipped. The checks of name and
  // folder text and the accept hook still apply.
  return ReceiveFileImpl(accept, KWS_MSG_FILEXFER80, request->fileName, request->destDir,
                         request->fileSize, request->userName, peerClientName, nullptr, timeoutSec,
                         flag);
}

namespace kwnet {

// A file being received: its partial file (a kwfolder::AtomicFile with a
// name) in the destination folder, held through the folder's handle, removed
// unless it was put in place.
struct PartialFile {
  int dirFd = -1;             // the folder's handle: ownDir's, or one the caller lent and closes
  kwfolder::Folder ownDir;    // the folder when this file reached it
  kwfolder::AtomicFile file;  // goes before ownDir closes
  std::string path;           // for messages
};

}  // namespace kwnet

using kwnet::PartialFile;

namespace {

// The folder named by an offer, checked as text: absolute and without "..".
// false with the reason of the refusal.
bool CheckOfferedFolder(const std::string& destDir, std::string& why) {
  if (destDir.empty() || destDir[0] != '/') {
    why = "destination folder [" + destDir + "] is not absolute";
    return false;
  }
  // Tested on the text as it was offered. ReceiveFileImpl normalizes the path only afterwards, and
  // that would make a ".." disappear from view.
  if (kwsafe::HasParentComponent(destDir)) {
    why = "destination folder [" + destDir + "] holds \"..\"";
    return false;
  }
  return true;
}

// Confines folder under the first allowed root that holds it. A folder that
// lies under a root as written is taken as it is, without resolving either
// again (the caller resolved them when it checked them; the folder is then
// opened without following links). Otherwise links inside a root are followed
// and folder names the resolved folder. false when no root holds it.
bool ConfineToAllowed(const std::vector<std::string>& allowed, std::string& folder) {
  // All roots are tried by text before any is resolved, so a folder that matches a later root as
  // written is not rewritten through an earlier one. Roots that are empty or not absolute are
  // skipped in both rounds, and an empty list holds nothing.
  for (const std::string& root : allowed) {
    if (!root.empty() && root[0] == '/' && kwfolder::IsBelow(root, folder)) return true;
  }
  for (const std::string& root : allowed) {
    if (root.empty() || root[0] != '/') continue;
    kwhost::Turned turned;
    if (kwhost::TurnFromOutside(kwsafe::NormalizeLexically(root), folder, turned)) {
      folder = turned.resolved;
      return true;
    }
  }
  return false;
}

// The receiving process's own verdict on an offered file (the accept hook).
bool AcceptedByHook(const KwFileAcceptInfo& info, std::string& reason) {
  // Copied under the lock and called outside it, so a slow hook does not block other sessions and
  // a hook may itself call SetFileAcceptHook without a deadlock.
  KwFileAcceptHook hook;
  {
    std::lock_guard<std::mutex> lock(g_hookMu);
    hook = g_acceptHook;
  }
  // Without a hook the file is accepted at this stage.
  return !hook || hook(info, reason);
}

// Writes a piece to the temporary file; "" or the failure.
std::string WritePiece(const PartialFile& partial, const kwnet::PayloadBytes& piece) {
  int err = kwio::WriteAll(partial.file.Fd(), piece.data(), piece.size());
  if (err != 0) return "writing [" + partial.path + "] failed: " + std::string(std::strerror(err));
  return "";
}

// The mode a received file is placed with: installer answer files
// ("<client>-input.xml") carry a client's installation settings and keep the
// private mode they were written with (0600); every other file is 0644.
mode_t ReceivedFileMode(const std::string& fileName) {
  static const std::string kAnswerFileEnd = "-input.xml";
  // Strictly longer, so a client part must stand before the ending: "ab-input.xml" gets 0600,
  // while "-input.xml" alone gets 0644. The comparison is case-sensitive.
  bool answerFile = fileName.size() > kAnswerFileEnd.size() &&
                    fileName.compare(fileName.size() - kAnswerFileEnd.size(), kAnswerFileEnd.size(),
                                     kAnswerFileEnd) == 0;
  return answerFile ? 0600 : 0644;
}

// Closes the complete temporary file and renames it to its final name in the
// same folder handle; "" or the failure.
std::string PlaceReceivedFile(PartialFile& partial, const std::string& finalPath) {
  kwfolder::AtomicFile::Step step = kwfolder::AtomicFile::kNoStep;
  // step tells at which stage Commit stopped, so that the message names the right cause. A failure
  // at neither of the two stages tested below is reported as a failed move.
  const CTqError placed = partial.file.Commit(kwfolder::kVerbNone, &step);
  if (placed.IsSuccess()) return "";
  const char* why = std::strerror(kwfolder::Errno(placed));
  if (step == kwfolder::AtomicFile::kSetMode) return "cannot set the mode of " + partial.path;
  if (step == kwfolder::AtomicFile::kFinish) return "writing [" + partial.path + "] failed: " + why;
  return "cannot move the file into place as [" + finalPath + "]: " + why;
}

// Reaches the folder a receive writes into (the folder lent for it when it
// is that very folder, else reached here, at the edge, from the offer's field
// and made when missing), sweeps the partial files that receivers killed
// earlier left in it at the session's first receive into it (swept: the
// folders so swept, at most maxSwept), and opens the partial file of fileName
// there. "" when done, else the reason the file is refused.
std::string OpenPartialFile(PartialFile& partial, int lentFd, const std::string& lentFolder,
                            const std::string& folder, const std::string& fileName,
                            std::unordered_set<std::string>& swept, size_t maxSwept) {
  // The lent handle is used only when its folder has exactly the text of the folder to write to.
  // If the confinement led to another folder, the handle is ignored and the folder is reached from
  // its path.
  if (lentFd < 0 || lentFolder != folder) {
    CTqError reached = kwhost::ReachFromOutside(folder, kwfolder::kMake, partial.ownDir);
    if (reached.IsError())
      return "cannot create folder [" + folder + "]: " +
             (kwfolder::IsRefusal(reached) ? reached.AsString()
                                           : std::string(std::strerror(kwfolder::Errno(reached))));
    partial.dirFd = partial.ownDir.Fd();
  } else {
    partial.dirFd = lentFd;
  }
  const kwfolder::Folder received = kwfolder::Folder::View(partial.dirFd, folder);
  // Partial files that receivers killed earlier left in this folder go now,
  // at the session's first receive into it (a receive of this session never
  // leaves one behind, and they are an hour old before they count as stale).
  if (swept.insert(folder).second) {
    if (swept.size() > maxSwept) {
      // Keeps the set bounded in a long session. Forgetting the other folders costs only a
      // repeated sweep when they are used again.
      swept.clear();
      swept.insert(folder);
    }
    received.RemoveStale(kwsafe::kPartialFilePrefix, kwsafe::kStalePartialFileSeconds);
  }
  // The file is created under a temporary name in the destination folder itself, so that putting
  // it in place is a rename within one folder.
  CTqError made = partial.file.Open(received, fileName, ReceivedFileMode(fileName),
                                    kwfolder::kNamedTemp, kwsafe::kPartialFilePrefix);
  if (made.IsError())
    return "cannot create a file in [" + folder + "]: " + std::strerror(kwfolder::Errno(made));
  partial.path = folder + "/" + partial.file.TempName();
  return std::string();
}

}  // namespace

// Lends a folder for the next receive only. The handle stays the caller's, who has to keep it open
// until that receive is over and closes it afterwards. A negative handle withdraws the loan.
void CKwNetwork::LendReceiveFolder(int folderFd, const std::string& folder) {
  m_lentFolderFd = folderFd;
  m_lentFolder = folderFd >= 0 ? folder : std::string();
}

// Answers the waiting offer. Every check of the offer ends in RefuseFile when it fails, so the
// sender gets a verdict and the session can go on. Nothing is created on disk before the last
// check has passed.
CTqError CKwNetwork::ReceiveFileImpl(bool accept, uint32_t msgId, const char* fileNameField,
                                     const char* destDirField, uint64_t fileSize,
                                     const char* userNameField, const char* peerClientName,
                                     const std::vector<std::string>* allowed, int timeoutSec,
                                     bool& flag) {
  flag = false;
  m_lastPlaced = PlacedFile();
  // A folder handle lent for this receive is taken whatever happens below.
  const int lentFd = m_lentFolderFd;
  std::string lentFolder;
  lentFolder.swap(m_lentFolder);
  m_lentFolderFd = -1;
  // False, because the offer still waiting is the one to be answered here and must not be refused
  // by the check itself.
  CTqError err = CheckUsable(false);
  if (err.IsError()) return err;
  if (!m_fileOffered || m_offeredMsgId != msgId) {
    return Fail(E_UNEXPECTED,
                "no file offer of message " + Hex(msgId) + " is waiting on this session");
  }
  std::string fileName, destDir, userName;
  if (!FieldText(fileNameField, KWS_FILEXFER_TEXT_SIZE, fileName))
    return RefuseFile("", "file name is not terminated", timeoutSec);
  // Done after the file name was read, so that the error text can name the declined file.
  if (!accept) return RefuseFile(fileName, "the receiver declined the file", timeoutSec);
  if (!FieldText(destDirField, KWS_FILEXFER_TEXT_SIZE, destDir))
    return RefuseFile(fileName, "destination folder is not terminated", timeoutSec);
  // The result is ignored on purpose: the name only informs the hook, and it stays empty when the
  // field is not terminated.
  FieldText(userNameField, KWS_FILEXFER_TEXT_SIZE, userName);
  std::string why;
  if (!kwsafe::CheckName(fileName, &why))
    return RefuseFile(fileName, "file name is not one safe name: " + why, timeoutSec);
  if (!CheckOfferedFolder(destDir, why)) return RefuseFile(fileName, why, timeoutSec);
  std::string folder = kwsafe::NormalizeLexically(destDir);
  // May replace folder by its resolved form, so everything below, the hook included, sees the
  // folder that will really be used. A null list skips this step.
  if (allowed && !ConfineToAllowed(*allowed, folder))
    return RefuseFile(
        fileName,
        "destination folder [" + destDir + "] is outside the folders allowed for this transfer",
        timeoutSec);

  KwFileAcceptInfo info;
  // A name given by the caller goes before the one this session knows of its peer.
  info.peerClientName = peerClientName ? peerClientName : m_peer.clientName;
  info.destFolder = folder;
  info.fileName = fileName;
  info.fileSize = fileSize;
  info.userName = userName;
  std::string reason;
  if (!AcceptedByHook(info, reason)) {
    return RefuseFile(
        fileName,
        "destination [" + folder + "] refused: " + (reason.empty() ? "not allowed" : reason),
        timeoutSec);
  }

  // From here on the folder is used through one handle, reached without
  // following any link: a link swapped into the path after the checks above
  // cannot send the file elsewhere.
  PartialFile partial;
  // Comes after the hook, because it may create the destination folder and a refused offer should
  // leave no trace.
  const std::string refused = OpenPartialFile(partial, lentFd, lentFolder, folder, fileName,
                                              m_sweptFolders, kMaxSweptFolders);
  if (!refused.empty()) return RefuseFile(fileName, refused, timeoutSec);

  // A file whose pieces came with its offer is read before it is answered:
  // the acceptance and the confirmation then leave in one write, in the order
  // the sender reads them. Any other file is accepted now, before its pieces
  // are sent.
  const bool piecesFollowOffer = m_offerStreams;
  // The offer counts as answered from here on. If the transfer fails later, CheckUsable must not
  // send a refusal into the middle of it.
  m_fileOffered = false;
  m_offerStreams = false;
  if (!piecesFollowOffer) {
    bool t = false;
    kwclock::Deadline acceptDeadline(HostMs(timeoutSec));
    err = SendFrame(kwnet::FK_FILE_ACCEPT, 0, nullptr, 0, acceptDeadline, timeoutSec, t, false);
    if (err.IsError()) return err;
  }
  // acceptDue is true when the pieces came with the offer: the acceptance has not been sent then,
  // and ReceiveFileBody owes it.
  return ReceiveFileBody(partial, fileName, folder + "/" + fileName, fileSize, timeoutSec,
                         piecesFollowOffer, flag);
}

// Takes the pieces into the partial file, checks the result against the end marker, puts the file
// in place and confirms. On every early return the partial file is not committed and goes away
// with its owner in ReceiveFileImpl.
CTqError CKwNetwork::ReceiveFileBody(PartialFile& partial, const std::string& fileName,
                                     const std::string& finalPath, uint64_t fileSize,
                                     int timeoutSec, bool acceptDue, bool& flag) {
  uint64_t received = 0;
  uint32_t crc = 0;
  std::string writeError;
  PlacedFile placed;
  Frame f;  // one frame object for all pieces: its storage is reused
  for (;;) {
    bool frameTimedOut = false;
    // A fresh deadline for each frame, so a large file may take long as long as its pieces keep
    // coming.
    CTqError err =
        ReadFrame(f, kwclock::Deadline(HostMs(timeoutSec)), timeoutSec, frameTimedOut, true);
    if (err.IsError()) {
      // Set even for a time-out between two frames, which ReadFrame treats as harmless: the rest
      // of the file may still arrive and would be taken for messages.
      m_broken = true;
      return Fail(err.GetErrorCode(), "receiving file [" + fileName + "] from " + PeerLabel() +
                                          " stopped after " + std::to_string(received) +
                                          " bytes: " + err.AsString());
    }
    if (f.kind == kwnet::FK_FILE_DATA) {
      // Tested before the piece is written, so the partial file does not grow past the announced
      // size. With 1000 announced and 900 received, a piece of 101 bytes breaks the session.
      if (received + f.payload.size() > fileSize) {
        return Broken(E_PROTOCOL, "file [" + fileName + "] from " + PeerLabel() +
                                      " is longer than announced (" + std::to_string(fileSize) +
                                      " bytes)");
      }
      // The first bytes are gathered across pieces: if the first piece has 3 bytes, the fourth
      // comes from the second piece.
      for (size_t i = 0; placed.headLength < sizeof placed.head && i < f.payload.size(); ++i)
        placed.head[placed.headLength++] = f.payload[i];
      received += f.payload.size();
      crc = kwnet::Crc32c(crc, f.payload.data(), f.payload.size());
      // After a failed write the remaining pieces are still read, counted and checksummed but not
      // written. The stream stays in step, and the sender learns of the failure from the
      // confirmation.
      if (writeError.empty()) writeError = WritePiece(partial, f.payload);
      continue;
    }
    if (f.kind == kwnet::FK_FILE_END) {
      kwnet::Reader rd(f.payload.data(), f.payload.size());
      uint64_t size = 0;
      uint32_t sentCrc = 0;
      if (!rd.U64(size) || !rd.U32(sentCrc))
        return Broken(E_PROTOCOL, "malformed file end from " + PeerLabel());
      std::string problem = writeError;
      // Both lengths must match. A sender whose file became unreadable after 600 of 1000 bytes
      // announces 600, which equals what was received but not the offered size, so the file is
      // dropped.
      if (problem.empty() && (size != received || size != fileSize)) {
        problem = "file arrived incomplete: " + std::to_string(received) + " of " +
                  std::to_string(fileSize) + " bytes";
      }
      if (problem.empty() && sentCrc != crc) problem = "file arrived damaged (CRC mismatch)";
      // Reached only when writing, length and checksum were all in order, so an incomplete or
      // damaged file does not replace an existing one.
      if (problem.empty()) problem = PlaceReceivedFile(partial, finalPath);
      std::vector<uint8_t> payload;
      kwnet::Writer w(payload);
      w.U32(problem.empty() ? 0 : ERRNUM_FILE_IO);
      w.Text(problem);
      bool t = false;
      kwclock::Deadline doneDeadline(HostMs(timeoutSec));
      CTqError sendErr;
      // The sender reads an acceptance first and a confirmation second, so both are sent, in this
      // order, even when the file failed; the failure is in the second.
      if (acceptDue) {
        OutFrame frames[2] = {{kwnet::FK_FILE_ACCEPT, 0, 0, nullptr, 0},
                              {kwnet::FK_FILE_DONE, 0, 0, payload.data(), payload.size()}};
        sendErr = SendFrames(frames, 2, doneDeadline, timeoutSec, t);
      } else {
        sendErr = SendFrame(kwnet::FK_FILE_DONE, 0, payload.data(), payload.size(), doneDeadline,
                            timeoutSec, t, false);
      }
      if (!problem.empty())
        return Fail(E_FILE_IO, "file [" + fileName + "] from " + PeerLabel() + ": " + problem);
      // Set once the file is in place, even if the confirmation could not be sent. The method then
      // returns that send error with flag true, so a caller that wants to know about the file has
      // to look at flag.
      flag = true;
      placed.valid = true;
      placed.mode = ReceivedFileMode(fileName);
      m_lastPlaced = placed;
      return sendErr;
    }
    if (f.kind == kwnet::FK_ERROR || f.kind == kwnet::FK_END) {
      // PeerEndFrame records the end of the session. The text is then put into the context of the
      // file, with the code kept.
      CTqError e = PeerEndFrame(f);
      return Fail(e.GetErrorCode(), "receiving file [" + fileName + "] stopped: " + e.AsString());
    }
    return Broken(E_PROTOCOL, "unexpected " + std::string(kwnet::KindName(f.kind)) +
                                  " frame from " + PeerLabel() + " in the middle of file [" +
                                  fileName + "]");
  }
}

// ---------------------------------------------------------------------------
// Ending a session.

CTqError CKwNetwork::Disconnect(int timeoutSec) {
  bool t = false;
  return Disconnect(timeoutSec, t);
}

// Says goodbye and waits for the answer, reading past messages still under way. Once the session
// passes the first test the connection is closed on every path, whatever is returned.
CTqError CKwNetwork::Disconnect(int timeoutSec, bool& timedOut) {
  timedOut = false;
  if (!m_conn || !m_attached) return Fail(E_NOT_CONNECTED, "the session is not connected");
  // Nothing useful can be sent on such a session, so it is only closed, and that counts as
  // success.
  if (m_broken || m_peerEnded || m_interrupted) {
    CloseNow();
    return CTqError();
  }
  CTqError err =
      SendControl(kwnet::FK_DISCONNECT, KWS_MSG_DISCONNECT, 0, "disconnect", timeoutSec, timedOut);
  if (err.IsError()) {
    CloseNow();
    return err;
  }
  // The goodbye is the last thing sent. The peer can still send, and its answer is awaited below
  // with one deadline for all frames together.
  m_conn->ShutdownWrite();
  kwclock::Deadline deadline(HostMs(timeoutSec));
  for (;;) {
    Frame f;
    // A frame that was peeked at but not taken comes before anything still on the wire, so it is
    // dealt with first.
    if (m_pending) {
      f = std::move(*m_pending);
      m_pending.reset();
    } else {
      err = ReadFrame(f, deadline, timeoutSec, timedOut);
      if (err.IsError()) {
        // CloseNow leaves m_broken as it was, so the test below can still tell a close between two
        // frames, which counts as success, from one in the middle of a frame.
        CloseNow();
        // The peer closing without a reply still ends the session.
        return ErrorNumber(err) == ERRNUM_CONNECTION_LOST && !m_broken ? CTqError() : err;
      }
    }
    switch (f.kind) {
      case kwnet::FK_DISCONNECT_REPLY:
      case kwnet::FK_DISCONNECT:  // both sides disconnected at once
      case kwnet::FK_ABORT:
      case kwnet::FK_ABORT_REPLY:
      case kwnet::FK_END:
      case kwnet::FK_ERROR:
        CloseNow();
        return CTqError();
      // Sent before the peer saw the goodbye. They are dropped, and the loop waits on for the
      // answer with what is left of the deadline.
      case kwnet::FK_FILE_DATA:
      case kwnet::FK_FILE_END:
      case kwnet::FK_XML:
      case kwnet::FK_XDR:
        continue;  // messages nobody will read any more
      default:
        CloseNow();
        return Fail(E_PROTOCOL, "unexpected " + std::string(kwnet::KindName(f.kind)) +
                                    " frame from " + PeerLabel() + " while disconnecting");
    }
  }
}

CTqError CKwNetwork::ReplyDisconnect(int timeoutSec) {
  bool t = false;
  return ReplyDisconnect(timeoutSec, t);
}

// The answer to a peer's disconnect. The connection is closed even when the reply cannot be sent;
// the error then tells only that the peer did not get it.
CTqError CKwNetwork::ReplyDisconnect(int timeoutSec, bool& timedOut) {
  timedOut = false;
  if (!m_conn || !m_attached) return Fail(E_NOT_CONNECTED, "the session is not connected");
  CTqError err;
  if (!m_broken && !m_interrupted) {
    err = SendControl(kwnet::FK_DISCONNECT_REPLY, KWS_MSG_DISCONNECT_REPLY, 0, "disconnect reply",
                      timeoutSec, timedOut);
  }
  // Up to 200 ms of real time are spent reading what the peer still sends, so that closing does
  // not destroy the reply on its way.
  CloseGracefully(200);
  return err;
}

CTqError CKwNetwork::AbortConnection(const CTqError& status, int timeoutSec) {
  bool t = false;
  return AbortConnection(status, timeoutSec, t);
}

// Ends the session with a status for the peer. The frame is left out when the session is broken,
// interrupted or already ended by the peer, and the connection is closed all the same.
CTqError CKwNetwork::AbortConnection(const CTqError& status, int timeoutSec, bool& timedOut) {
  timedOut = false;
  if (!m_conn || !m_attached) return Fail(E_NOT_CONNECTED, "the session is not connected");
  CTqError err;
  if (!m_broken && !m_interrupted && !m_peerEnded) {
    // An abort that answers the peer's own is sent as a reply, so that two sides do not abort each
    // other in turn.
    bool reply = m_peerAborted;
    err = SendControl(reply ? kwnet::FK_ABORT_REPLY : kwnet::FK_ABORT,
                      reply ? KWS_MSG_ABORT_REPLY : KWS_MSG_ABORT, status.GetErrorCode(),
                      status.AsString(), timeoutSec, timedOut);
  }
  CloseGracefully(200);
  return err;
}

// ---------------------------------------------------------------------------
// The peer.

CTqError CKwNetwork::GetPeerName(CTqString& name) const {
  // Assigned before the test, so on failure the caller's string is emptied and does not keep an
  // older name.
  name = CTqString(m_peer.mangledName);
  if (m_peer.mangledName.empty()) return CTqError(E_NOT_CONNECTED, "the session has no peer");
  return CTqError();
}

CTqError CKwNetwork::GetPeerName(std::string& name) const {
  name = m_peer.mangledName;
  if (m_peer.mangledName.empty()) return CTqError(E_NOT_CONNECTED, "the session has no peer");
  return CTqError();
}

CTqString CKwNetwork::GetPeerName() const {
  // Gives an empty string when there is no peer; the overloads with a parameter report that as an
  // error.
  return CTqString(m_peer.mangledName);
}

CTqString CKwNetwork::GetRemoteClientName() const {
  return CTqString(m_peer.clientName);
}

int CKwNetwork::GetRemotePlatformType() const {
  return m_peer.platformType;
}

std::string CKwNetwork::PeerAddress() const {
  return m_peer.address;
}

bool CKwNetwork::IsPeerMH() const {
  return m_peer.isMainhost;
}

// ---------------------------------------------------------------------------
// Service side.

void CKwNetwork::Interrupt(uint32_t errorNumber, const std::string& text) {
  // Ends the session from outside, as a stopping service does. The lock is held to the end, so
  // CloseNow cannot destroy the connection while it is in use here. m_interrupted is set even
  // without a connection.
  std::lock_guard<std::mutex> lock(m_connMu);
  m_interrupted = true;
  if (!m_conn) return;
  std::unique_lock<kwnet::SendGate> sendLock(m_conn->SendMutex(), std::defer_lock);
  // A sender that is stuck may hold the gate. After a second the notice is given up, since writing
  // without the gate could put it into the middle of another frame.
  if (sendLock.try_lock_for(std::chrono::seconds(1))) {
    std::vector<uint8_t> payload;
    kwnet::Writer w(payload);
    w.U32(errorNumber);
    w.Text(text);
    uint8_t hdr[kwnet::kFrameHeaderSize];
    kwnet::PutHeader(hdr, kwnet::FK_ERROR, 0, static_cast<uint32_t>(m_subSystemId), 0,
                     static_cast<uint32_t>(payload.size()));
    struct iovec iov[2] = {{hdr, sizeof hdr}, {payload.data(), payload.size()}};
    // At most one second of real time for the notice.
    kwclock::Deadline deadline(static_cast<int64_t>(1000.0 / kwclock::Scale()));
    // The result is ignored, as the session ends anyway. The deadline counts host time, so the
    // second is divided by the clock scale: with 0.5 it is 2000 host milliseconds, which are 1000
    // real ones.
    m_conn->WriteAll(iov, 2, deadline);
    m_conn->ShutdownWrite();
  }
  // Done whether or not the notice went out, so that the session's own reads, writes and waits for
  // room see the interruption and end.
  m_conn->Interrupt();
}
