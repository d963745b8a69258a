// Wire format of the platform's sessions (CKwNetwork).
//
// A session is a sequence of frames in both directions. Every frame is a
// 20-byte header followed by its payload; all numbers are big-endian:
//
//   offset size  field
//   0      2     magic 0x4B57 ("KW")
//   2      1     version (1)
//   3      1     kind (FrameKind)
//   4      2     flags: bit 0 = payload compressed (zlib); bit 1 = a file offer
//                whose pieces follow at once (XDR frames only); other bits 0
//   6      2     reserved, 0
//   8      4     subsystem id of the sender (SetSubSystemId)
//   12     4     message id (legacy id; the session id of a control frame; 0 otherwise)
//   16     4     payload length on the wire
//
// A compressed payload begins with its uncompressed length (4 bytes), then
// the zlib stream. Each kind has a hard limit on its (uncompressed) length
// (MaxPayload; an XML answer to the side that attached may inflate to
// kMaxXmlAnswer when it fits MaxPayload compressed); a frame over it, an
// unknown kind or version, a bad magic or reserved bits set is a protocol
// error that ends the session. The payloads
// of all sessions together stay within PayloadBudget(): a frame's payload
// takes its share as its bytes arrive, each batch before it is copied in
// (and the inflated length a compressed payload announces once its packed
// bytes are all there), so that a frame whose bytes do not come holds
// nothing; a frame that finds no room within its read deadline (at most a
// minute) ends its session with an error; a frame is never read on credit.
//
// Payloads (texts are a 4-byte length and the bytes, no NUL):
//   HELLO        u32 protocol features (0), text library key, text entry key,
//                u64 job id, text name the caller believes it has (logged only)
//   HELLO_OK     empty
//   ERROR        u32 error number, text reason; the sender closes afterwards
//   XML          the message's XML text (may be empty: "no message")
//   XDR          the record encoded by its codec (kwxdr), message id in the header
//   FILE_ACCEPT  empty: the receiver takes the file offered by the last XDR frame
//   FILE_REFUSE  u32 error number, text reason
//   FILE_DATA    a piece of the file (at most 1 MiB)
//   FILE_END     u64 file size, u32 CRC-32C of the whole file
//   FILE_DONE    u32 error number (0 = the file is in place), text
//   DISCONNECT, DISCONNECT_REPLY, ABORT, ABORT_REPLY
//                u32 status (an abort's status code), text; message id
//                0x09000102, 0x09000202, 0x09000103, 0x09000203
//   END          u32 error number, text: the serving side ended the session
//                (its entry returned)
//
// A file transfer: the sender sends XDR (0x09000308 or 0x09000702 with the
// transfer record) and waits; the receiver answers FILE_ACCEPT or
// FILE_REFUSE (or ends the session); after FILE_ACCEPT the sender sends
// FILE_DATA pieces and FILE_END; the receiver answers FILE_DONE. A small
// file (kMaxEagerFile) is offered with flag bit 1 and its piece and end marker
// sent at once; the receiver still answers FILE_ACCEPT and FILE_DONE, or
// FILE_REFUSE and drops the pieces up to the end marker unwritten.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/KwClock.h"
#include "platform/KwFd.h"

#include "platform/KwMemoryBudget.h"

namespace kwnet {

constexpr uint16_t kFrameMagic = 0x4B57;
constexpr uint8_t kFrameVersion = 1;
constexpr size_t kFrameHeaderSize = 20;
constexpr uint16_t kFlagCompressed = 1;
// On a file offer (XDR 0x09000308 / 0x09000702): the pieces and the end marker
// follow at once, without waiting for the answer (small files).
constexpr uint16_t kFlagDataFollows = 2;
// Files up to this size are offered with their pieces (one round trip less).
constexpr size_t kMaxEagerFile = 256u * 1024;

enum FrameKind : uint8_t {
  FK_HELLO = 1,
  FK_HELLO_OK = 2,
  FK_ERROR = 3,
  FK_XML = 4,
  FK_XDR = 5,
  FK_FILE_ACCEPT = 6,
  FK_FILE_REFUSE = 7,
  FK_FILE_DATA = 8,
  FK_FILE_END = 9,
  FK_FILE_DONE = 10,
  FK_DISCONNECT = 11,
  FK_DISCONNECT_REPLY = 12,
  FK_ABORT = 13,
  FK_ABORT_REPLY = 14,
  FK_END = 15,
};

// The largest XML message (as the XML decoder's own bound, kXmlMaxBytes).
constexpr size_t kMaxXmlPayload = 16u * 1024 * 1024;
// The largest XML answer (its inflated length) a session takes from the peer
// it attached to: answers that grow with the peer's software cache (an
// inventory of 200,000 files of 255-character names is about 80 MB) travel
// compressed within kMaxXmlPayload on the wire. The serving side of a session
// keeps kMaxXmlPayload for the requests it is sent.
constexpr size_t kMaxXmlAnswer = 256u * 1024 * 1024;
constexpr size_t kMaxXdrPayload = 64u * 1024 * 1024;
constexpr size_t kMaxFilePiece = 1024u * 1024;
constexpr size_t kMaxControlPayload = 64u * 1024;
// What the payloads of all sessions may hold at once: the frames being read
// (their wire bytes, and the inflated length of a compressed one) and the
// payloads read and kept. Their decodes and the decoded messages draw on a
// budget of their own (KwMessageBudget), so that payloads waiting for room to
// be decoded never stand in the way of the messages being decoded and served.
// The largest legacy payload and the largest XML one fit in it together, so
// that the largest frame does not wait for every other payload to be gone.
constexpr size_t kPayloadBudget = 80u * 1024 * 1024;
// What the sessions of one peer address other than the Mainhost hold of it
// together (one frame larger than that is read when the peer holds nothing
// else), and the part of it that only the Mainhost's sessions take: however
// the other peers fill theirs, the Mainhost's requests find room.
constexpr size_t kPeerPayloadShare = 16u * 1024 * 1024;
constexpr size_t kMainhostPayloadReserve = 16u * 1024 * 1024;

// Largest payload (uncompressed) of a kind; 0 for an unknown kind.
size_t MaxPayload(uint8_t kind);
const char* KindName(uint8_t kind);

// Storage of this size or more of a received payload lives in pages of its
// own.
constexpr size_t kMappedPayload = 128u * 1024;

// The bytes of a received payload. Large storage lives in pages of its own,
// mapped when it is made and unmapped when it goes: pages the peer has not
// filled yet are never resident, and its memory goes back to the system at
// once instead of staying in the heap arena of a session's thread. Bytes are
// not zeroed when it grows: every byte is written before it is read.
class PayloadBytes {
 public:
  PayloadBytes() = default;
  PayloadBytes(const PayloadBytes& other);
  PayloadBytes(PayloadBytes&& other) noexcept { swap(other); }
  PayloadBytes& operator=(const PayloadBytes& other);
  PayloadBytes& operator=(PayloadBytes&& other) noexcept {
    PayloadBytes gone(std::move(other));
    swap(gone);
    return *this;
  }
  ~PayloadBytes() { Free(); }

  uint8_t* data() { return m_data; }
  const uint8_t* data() const { return m_data; }
  size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  uint8_t& operator[](size_t i) { return m_data[i]; }
  const uint8_t& operator[](size_t i) const { return m_data[i]; }
  const uint8_t* begin() const { return m_data; }
  const uint8_t* end() const { return m_data + m_size; }
  // n bytes: the first ones kept, the new ones not zeroed. Storage is made
  // for exactly n bytes when it is too small (throws std::bad_alloc).
  void resize(size_t n);
  // No bytes; the storage is kept for the next payload.
  void clear() { m_size = 0; }
  void swap(PayloadBytes& other) noexcept {
    std::swap(m_data, other.m_data);
    std::swap(m_size, other.m_size);
    std::swap(m_capacity, other.m_capacity);
  }

 private:
  void Free() noexcept;
  uint8_t* m_data = nullptr;
  size_t m_size = 0;
  size_t m_capacity = 0;
};

struct Frame {
  uint8_t kind = 0;
  uint16_t flags = 0;
  uint32_t subsystemId = 0;
  uint32_t msgId = 0;
  uint32_t wireLength = 0;
  // The share of PayloadBudget() the payload holds (with its copies); given
  // back once the payload is gone (declared before it).
  std::shared_ptr<KwBudgetHold> hold;
  PayloadBytes payload;  // uncompressed
};

void PutHeader(uint8_t* out, uint8_t kind, uint16_t flags, uint32_t subsystemId, uint32_t msgId,
               uint32_t length);
// Checks a received header; false with a reason.
bool ParseHeader(const uint8_t* in, Frame& frame, std::string& error);

// CRC-32C (Castagnoli) of the bytes, continuing from crc (0 to start); the
// checksum of a file transfer. Uses the processor's CRC instruction when it
// has one.
uint32_t Crc32c(uint32_t crc, const void* data, size_t len);
// The same without the processor instruction (what machines without it use).
uint32_t Crc32cPortable(uint32_t crc, const void* data, size_t len);

// zlib helpers. Compress returns false when the result would not be smaller,
// or (its length field included) not within maxOut bytes; out then holds no
// more than maxOut bytes, whatever len is.
bool CompressPayload(const uint8_t* data, size_t len, std::vector<uint8_t>& out, int level,
                     size_t maxOut = SIZE_MAX);
// Bytes: std::vector<uint8_t> or PayloadBytes.
template <class Bytes>
bool DecompressPayload(const uint8_t* data, size_t len, size_t maxLen, Bytes& out,
                       std::string& error);
// Checks the inflated length plain that a compressed payload of wireLength
// bytes announces in its first 4 bytes: within maxLen, and no more than its
// compressed bytes can hold. False with the reason.
bool CheckInflatedLength(size_t wireLength, uint32_t plain, size_t maxLen, std::string& error);
// The process-wide allowance of received payloads (kPayloadBudget).
KwMemoryBudget& PayloadBudget();
// Inflates a received compressed payload into frame.payload (limit: maxLen
// bytes). The frame's share of PayloadBudget(), taken for the packed bytes as
// they arrived and for the inflated length before this call, is then cut to
// the inflated bytes.
bool InflatePayload(const PayloadBytes& packed, Frame& frame, size_t maxLen, std::string& error);

// Payload writer and reader (big-endian, bounded).
class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : m_out(out) {}
  void U32(uint32_t v);
  void U64(uint64_t v);
  void Text(const std::string& s);

 private:
  std::vector<uint8_t>& m_out;
};

class Reader {
 public:
  Reader(const uint8_t* data, size_t len) : m_p(data), m_left(len) {}
  bool U32(uint32_t& v);
  bool U64(uint64_t& v);
  bool Text(std::string& s, size_t maxLen);

 private:
  const uint8_t* m_p;
  size_t m_left;
};

// The lock that serialises the frames several threads send on one
// connection, for std::lock_guard and std::unique_lock: taken for a whole
// frame, or within a bounded wait of real time (try_lock_for). A flag under a
// plain mutex and a condition rather than a timed mutex: every step is a call
// a thread checker follows (a timed mutex's bounded lock on the monotonic
// clock is not, and its unlock then reads as the unlock of a mutex nobody
// holds).
class SendGate {
 public:
  void lock();
  void unlock();
  // Takes the gate unless it is still held after realTime; true when taken.
  bool try_lock_for(std::chrono::milliseconds realTime);

 private:
  std::mutex m_mu;
  std::condition_variable m_free;
  bool m_held = false;
};

// One TCP connection with deadlines on every read and write.
class Connection {
 public:
  // IO_NO_ROOM: a read as bytes arrive found no room for them (ReadArriving);
  // IO_STALLED: a write whose peer took no byte for its stall limit (since it
  // began, or since the last bytes it took).
  enum Io { IO_OK, IO_TIMEOUT, IO_EOF, IO_ERROR, IO_INTERRUPTED, IO_NO_ROOM, IO_STALLED };

  // What a read as bytes arrive asks for before it copies bytes in.
  class Room {
   public:
    // Room for n more bytes (may wait for it); false ends the read.
    virtual bool Take(size_t n) = 0;
    // n bytes of those Take made room for did not come after all.
    virtual void GiveBack(size_t n) = 0;

   protected:
    ~Room() = default;
  };

  explicit Connection(int fd);  // takes the descriptor (made non-blocking)
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int Fd() const { return m_fd.get(); }
  // Reads exactly len bytes; got counts what arrived (also on failure).
  Io ReadExact(void* buf, size_t len, const kwclock::Deadline& deadline, size_t& got);
  // The same, but bytes are copied in only once they have arrived, each
  // batch after room.Take for it: bytes that never come take no room.
  Io ReadArriving(void* buf, size_t len, const kwclock::Deadline& deadline, size_t& got,
                  Room& room);
  // Writes all of the vectors. stallHostMs (not negative): the write ends
  // with IO_STALLED when the peer takes no byte for that long (host time),
  // however long the deadline still lasts. What the peer takes counts, not
  // what the socket accepts: bytes the socket holds untaken (SIOCOUTQ) that
  // the peer takes begin the stall again.
  Io WriteAll(struct iovec* iov, int count, const kwclock::Deadline& deadline,
              int64_t stallHostMs = -1);
  // After a write with a stall limit: the bytes of it the peer had taken
  // when it ended, and the real milliseconds from its start to the last of
  // them.
  size_t Taken() const { return m_taken; }
  int64_t TakenRealMs() const { return m_takenRealMs; }
  // Non-blocking: true when the peer has closed and nothing is left to read.
  bool PeerClosed();
  void ShutdownWrite();
  // Wakes a thread blocked on this connection (from another thread).
  void Interrupt();
  bool Interrupted() const { return m_interrupted; }
  // Reads and drops what arrives until the peer closes or realMs pass.
  void Drain(int64_t realMs);
  int LastErrno() const { return m_errno; }
  // Serialises whole frames of several threads.
  SendGate& SendMutex() { return m_sendMu; }

 private:
  Io WaitFor(short events, const kwclock::Deadline& deadline);
  // After a call on the socket failed (errno): IO_OK to call again (it was
  // interrupted, or the socket became ready for events), else the result the
  // failure ends the transfer with (its errno kept).
  Io RetryAfter(short events, const kwclock::Deadline& deadline);
  // The bytes written to the socket that the peer has not taken yet (for
  // TCP, not acknowledged; 0 when the socket does not say).
  size_t Unacknowledged() const;
  // Of those, the bytes not sent yet (for TCP; else Unacknowledged).
  size_t Unsent() const;
  kwio::KwFd m_fd;
  int m_errno = 0;
  size_t m_taken = 0;
  int64_t m_takenRealMs = 0;
  std::atomic<bool> m_interrupted{false};
  // Set when a write ended: the next read from the socket waits first.
  std::atomic<bool> m_answerDue{false};
  // The read-ahead buffer, left uninitialised: only what a receive writes is
  // touched, so a session of short messages costs a page, not 64 KiB.
  static constexpr size_t kBufSize = 64 * 1024;
  std::unique_ptr<uint8_t[]> m_buf;
  size_t m_bufPos = 0;
  size_t m_bufLen = 0;
  SendGate m_sendMu;
};

}  // namespace kwnet
