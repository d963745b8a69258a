// The session wire format: frame kinds and their payload limits, the 20-byte
// header written and parsed, CRC-32C, payload compression with its length
// checks and the payload budget, the Writer and Reader of payload fields, and
// Connection, the socket reads, writes and drains with deadlines.
#include "platform/KwFrame.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <new>

namespace kwnet {

// The 0 for an unlisted kind is also ParseHeader's test for an unknown one, so a kind added to
// FrameKind has its frames refused until it is listed here.
size_t MaxPayload(uint8_t kind) {
  switch (kind) {
    case FK_HELLO:
    case FK_HELLO_OK:
    case FK_ERROR:
    case FK_FILE_ACCEPT:
    case FK_FILE_REFUSE:
    case FK_FILE_END:
    case FK_FILE_DONE:
    case FK_DISCONNECT:
    case FK_DISCONNECT_REPLY:
    case FK_ABORT:
    case FK_ABORT_REPLY:
    case FK_END:
      return kMaxControlPayload;
    case FK_XML:
      return kMaxXmlPayload;
    case FK_XDR:
      return kMaxXdrPayload;
    case FK_FILE_DATA:
      return kMaxFilePiece;
    default:
      return 0;
  }
}

// Gives a string for any value, never null, so ParseHeader can build its error texts from it
// directly.
const char* KindName(uint8_t kind) {
  switch (kind) {
    case FK_HELLO:
      return "hello";
    case FK_HELLO_OK:
      return "hello-ok";
    case FK_ERROR:
      return "error";
    case FK_XML:
      return "XML";
    case FK_XDR:
      return "legacy";
    case FK_FILE_ACCEPT:
      return "file-accept";
    case FK_FILE_REFUSE:
      return "file-refuse";
    case FK_FILE_DATA:
      return "file-data";
    case FK_FILE_END:
      return "file-end";
    case FK_FILE_DONE:
      return "file-done";
    case FK_DISCONNECT:
      return "disconnect";
    case FK_DISCONNECT_REPLY:
      return "disconnect-reply";
    case FK_ABORT:
      return "abort";
    case FK_ABORT_REPLY:
      return "abort-reply";
    case FK_END:
      return "end";
    default:
      return "unknown";
  }
}

namespace {
// Writing by shifts makes the result independent of the host's byte order and of p's alignment:
// 0x4B57 becomes the bytes 4B 57.
inline void Be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void Be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline uint16_t Get16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
// Each high byte is widened to unsigned before its shift; left as an int, a first byte of 0x80 or
// more would be shifted into the sign bit.
inline uint32_t Get32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
}  // namespace

// out must have room for kFrameHeaderSize bytes. Nothing is checked here: length is what travels,
// so for a compressed payload it is the packed size with its 4-byte length field.
void PutHeader(uint8_t* out, uint8_t kind, uint16_t flags, uint32_t subsystemId, uint32_t msgId,
               uint32_t length) {
  Be16(out, kFrameMagic);
  out[2] = kFrameVersion;
  out[3] = kind;
  Be16(out + 4, flags);
  Be16(out + 6, 0);
  Be32(out + 8, subsystemId);
  Be32(out + 12, msgId);
  Be32(out + 16, length);
}

// in must hold kFrameHeaderSize bytes. Magic and version are checked before any other field is
// read, since the layout of the rest depends on them. On false the frame may be partly filled in.
// Only the wire length is judged here; the inflated length is checked later by
// CheckInflatedLength.
bool ParseHeader(const uint8_t* in, Frame& frame, std::string& error) {
  frame.hold.reset();  // a frame object used again gives back its earlier share
  uint16_t magic = Get16(in);
  if (magic != kFrameMagic) {
    char buf[96];
    std::snprintf(buf, sizeof buf,
                  "bad frame magic 0x%04x (not a session peer, or the stream is corrupt)", magic);
    error = buf;
    return false;
  }
  if (in[2] != kFrameVersion) {
    error = "unsupported frame version " + std::to_string(in[2]);
    return false;
  }
  frame.kind = in[3];
  frame.flags = Get16(in + 4);
  uint16_t reserved = Get16(in + 6);
  frame.subsystemId = Get32(in + 8);
  frame.msgId = Get32(in + 12);
  frame.wireLength = Get32(in + 16);
  size_t max = MaxPayload(frame.kind);
  if (max == 0) {
    error = "unknown frame kind " + std::to_string(frame.kind);
    return false;
  }
  // The data-follows bit is accepted on XDR frames only; on any other kind it counts as a reserved
  // bit and ends in the error below.
  uint16_t allowed = kFlagCompressed | (frame.kind == FK_XDR ? kFlagDataFollows : 0);
  if ((frame.flags & ~allowed) != 0 || reserved != 0) {
    error = "reserved header bits set in a " + std::string(KindName(frame.kind)) + " frame";
    return false;
  }
  // A compressed payload may exceed its plain size by zlib's worst case.
  size_t wireMax = (frame.flags & kFlagCompressed) ? max + max / 1000 + 64 : max;
  // For a control frame the plain limit is 65536 bytes; compressed, it may be 65536 + 65 + 64 =
  // 65665 bytes on the wire.
  if (frame.wireLength > wireMax) {
    error = "oversized " + std::string(KindName(frame.kind)) +
            " frame: " + std::to_string(frame.wireLength) + " bytes, limit " + std::to_string(max);
    return false;
  }
  return true;
}

namespace {

// Slice-by-8 tables of the reflected polynomial 0x82F63B78.
struct Crc32cTables {
  // t[k][b] is the effect on the CRC of byte b followed by k zero bytes. That lets Crc32cSoft look
  // up eight bytes independently and combine the results with XOR.
  uint32_t t[8][256];
  Crc32cTables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // One step for each bit of the byte, lowest bit first, as the reflected form of the
      // polynomial requires.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[0][i] = c;
    }
    // Each row is derived from the row before it and from t[0], so t[0] must be complete before
    // this loop starts.
    for (uint32_t i = 0; i < 256; ++i)
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
  }
};

// Works on the raw CRC register: the inversions before and after belong to the callers, Crc32c and
// Crc32cPortable. The tables are built once, on the first call, and the language makes that
// initialisation safe between threads.
uint32_t Crc32cSoft(uint32_t crc, const uint8_t* p, size_t len) {
  static const Crc32cTables tab;
  while (len && (reinterpret_cast<uintptr_t>(p) & 7)) {
    crc = (crc >> 8) ^ tab.t[0][(crc ^ *p++) & 0xff];
    --len;
  }
  while (len >= 8) {
    // The running CRC is folded into the first four bytes only. The first byte takes row 7 because
    // seven more bytes of the block follow it, and the last takes row 0.
    uint32_t lo = crc ^ (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
    uint32_t hi = static_cast<uint32_t>(p[4]) | static_cast<uint32_t>(p[5]) << 8 |
                  static_cast<uint32_t>(p[6]) << 16 | static_cast<uint32_t>(p[7]) << 24;
    crc = tab.t[7][lo & 0xff] ^ tab.t[6][(lo >> 8) & 0xff] ^ tab.t[5][(lo >> 16) & 0xff] ^
          tab.t[4][lo >> 24] ^ tab.t[3][hi & 0xff] ^ tab.t[2][(hi >> 8) & 0xff] ^
          tab.t[1][(hi >> 16) & 0xff] ^ tab.t[0][hi >> 24];
    p += 8;
    len -= 8;
  }
  while (len--) crc = (crc >> 8) ^ tab.t[0][(crc ^ *p++) & 0xff];
  return crc;
}

#if defined(__x86_64__)
// The target attribute enables SSE4.2 for this function alone, so the rest of the program still
// runs on processors without it. Call it only after the processor check in Crc32c. Like Crc32cSoft
// it leaves the inversions to the caller.
__attribute__((target("sse4.2"))) uint32_t Crc32cHard(uint32_t crc, const uint8_t* p, size_t len) {
  uint64_t c = crc;
  while (len && (reinterpret_cast<uintptr_t>(p) & 7)) {
    c = __builtin_ia32_crc32qi(static_cast<uint32_t>(c), *p++);
    --len;
  }
  while (len >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = __builtin_ia32_crc32di(c, v);
    p += 8;
    len -= 8;
  }
  while (len--) c = __builtin_ia32_crc32qi(static_cast<uint32_t>(c), *p++);
  return static_cast<uint32_t>(c);
}
#endif

}  // namespace

// Inverting on entry and on exit makes calls chain: the exit inversion of one piece is undone by
// the entry of the next, so Crc32c(Crc32c(0, a), b) is the CRC of a followed by b. A length of 0
// returns crc unchanged.
uint32_t Crc32c(uint32_t crc, const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  crc = ~crc;
#if defined(__x86_64__)
  static const bool hard = __builtin_cpu_supports("sse4.2");
  crc = hard ? Crc32cHard(crc, p, len) : Crc32cSoft(crc, p, len);
#else
  crc = Crc32cSoft(crc, p, len);
#endif
  return ~crc;
}

uint32_t Crc32cPortable(uint32_t crc, const void* data, size_t len) {
  return ~Crc32cSoft(~crc, static_cast<const uint8_t*>(data), len);
}

// The result is the plain length in 4 bytes followed by the zlib stream, the form
// DecompressPayload reads. That field is why inputs over 32 bits are refused. Use out only after
// true: some failures leave it as it was or filled with unfinished bytes.
bool CompressPayload(const uint8_t* data, size_t len, std::vector<uint8_t>& out, int level,
                     size_t maxOut) {
  if (len > UINT32_MAX) return false;
  // Room for the result when it is smaller than the input and within maxOut.
  const size_t room = std::min<size_t>(std::min<size_t>(len, maxOut), 4 + compressBound(len));
  // There must be space for at least one byte after the length field. With len 3, room would be 3
  // and room - 4 below would wrap to a huge size.
  if (room <= 4) return false;
  out.resize(room);
  Be32(out.data(), static_cast<uint32_t>(len));
  z_stream z{};
  if (deflateInit(&z, level) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(len);
  z.next_out = out.data() + 4;
  z.avail_out = static_cast<uInt>(room - 4);
  // All the input and all the output space are given in a single call, so Z_STREAM_END comes only
  // when the whole stream fitted. Running out of space gives another code and counts as not worth
  // compressing.
  const int rc = deflate(&z, Z_FINISH);
  const size_t packed = z.total_out;
  deflateEnd(&z);
  // The length field counts towards the size: 100 bytes packed into 96 make 100 and are refused,
  // packed into 95 they make 99 and are kept.
  if (rc != Z_STREAM_END || packed + 4 >= len) {
    out.clear();
    return false;
  }
  out.resize(4 + packed);
  return true;
}

// Needs only the announced length, not the stream, so it can run before any memory is taken for
// the result. For a wire length of 14, the 10 compressed bytes allow 10 * 1032 + 64 = 10384 plain
// bytes; 10385 is refused. The product is computed in 64 bits so that it cannot wrap.
bool CheckInflatedLength(size_t wireLength, uint32_t plain, size_t maxLen, std::string& error) {
  if (wireLength < 4) {
    error = "compressed payload shorter than its length field";
    return false;
  }
  if (plain > maxLen) {
    error = "compressed payload announces " + std::to_string(plain) + " bytes, limit " +
            std::to_string(maxLen);
    return false;
  }
  // zlib expands at most 1032 times: a length beyond that is a lie, refused
  // before its memory is taken.
  if (static_cast<uint64_t>(plain) > static_cast<uint64_t>(wireLength - 4) * 1032u + 64u) {
    error = "compressed payload announces " + std::to_string(plain) + " bytes, more than its " +
            std::to_string(wireLength - 4) + " compressed bytes can hold";
    return false;
  }
  return true;
}

template <class Bytes>
bool DecompressPayload(const uint8_t* data, size_t len, size_t maxLen, Bytes& out,
                       std::string& error) {
  // With fewer than 4 bytes the length field is not read at all; the check on the next line then
  // refuses the payload for its size.
  const uint32_t plain = len < 4 ? 0 : Get32(data);
  if (!CheckInflatedLength(len, plain, maxLen, error)) return false;
  out.resize(plain);
  uLongf destLen = plain;
  int rc = uncompress(out.data(), &destLen, data + 4, static_cast<uLong>(len - 4));
  // A stream that ends early still returns Z_OK with a smaller destLen, so the lengths are
  // compared too. A stream longer than announced fails in zlib, which never writes past destLen.
  if (rc != Z_OK || destLen != plain) {
    error = "compressed payload is corrupt (zlib " + std::to_string(rc) + ")";
    out.clear();
    return false;
  }
  return true;
}
// The template's body is in this source file, so other files can link only to the instantiations
// named here; a further type of Bytes needs its own line.
template bool DecompressPayload<std::vector<uint8_t>>(const uint8_t*, size_t, size_t,
                                                      std::vector<uint8_t>&, std::string&);
template bool DecompressPayload<PayloadBytes>(const uint8_t*, size_t, size_t, PayloadBytes&,
                                              std::string&);

// The copy gets storage for the size of other, not for its capacity. The test for 0 keeps memcpy
// from being handed null pointers.
PayloadBytes::PayloadBytes(const PayloadBytes& other) {
  resize(other.m_size);
  if (m_size > 0) std::memcpy(m_data, other.m_data, m_size);
}

// The copy is made before anything is given up: if it throws, this object keeps its old bytes.
// After the swap, the old storage goes with copy.
PayloadBytes& PayloadBytes::operator=(const PayloadBytes& other) {
  if (this != &other) {
    PayloadBytes copy(other);
    swap(copy);
  }
  return *this;
}

// Storage only grows here; a smaller n changes the size alone. The new block is obtained before
// the old one is released, so a std::bad_alloc leaves the contents intact.
void PayloadBytes::resize(size_t n) {
  if (n > m_capacity) {
    uint8_t* fresh = nullptr;
    if (n >= kMappedPayload) {
      void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      fresh = static_cast<uint8_t*>(p);
    } else {
      fresh = static_cast<uint8_t*>(::operator new(n));
    }
    // m_size is still the old size, which is below n. The copy must come before Free, which
    // releases the old bytes and zeroes the size.
    if (m_size > 0) std::memcpy(fresh, m_data, m_size);
    Free();
    m_data = fresh;
    m_capacity = n;
  }
  m_size = n;
}

// The capacity tells how the storage was made, so it must remain exactly the n that resize
// allocated: it picks munmap or operator delete, and is the length unmapped. Resetting the members
// makes a second call harmless.
void PayloadBytes::Free() noexcept {
  if (m_data == nullptr) return;
  if (m_capacity >= kMappedPayload)
    ::munmap(m_data, m_capacity);
  else
    ::operator delete(m_data);
  m_data = nullptr;
  m_size = 0;
  m_capacity = 0;
}

KwMemoryBudget& PayloadBudget() {
  static KwMemoryBudget budget(kPayloadBudget, kPeerPayloadShare, kMainhostPayloadReserve);
  return budget;
}

// packed must not be frame.payload itself, which is resized while packed is being read. A frame
// without a hold is inflated with no accounting, and on failure the hold is left as it was.
bool InflatePayload(const PayloadBytes& packed, Frame& frame, size_t maxLen, std::string& error) {
  if (!DecompressPayload(packed.data(), packed.size(), maxLen, frame.payload, error)) return false;
  if (frame.hold) frame.hold->Keep(frame.payload.size());
  return true;
}

void Writer::U32(uint32_t v) {
  uint8_t b[4];
  Be32(b, v);
  m_out.insert(m_out.end(), b, b + 4);
}

// The high half goes first, as Reader::U64 expects it.
void Writer::U64(uint64_t v) {
  U32(static_cast<uint32_t>(v >> 32));
  U32(static_cast<uint32_t>(v));
}

// A text containing a NUL byte can be written here, but Reader::Text refuses it on the other side.
void Writer::Text(const std::string& s) {
  U32(static_cast<uint32_t>(s.size()));
  m_out.insert(m_out.end(), s.begin(), s.end());
}

bool Reader::U32(uint32_t& v) {
  if (m_left < 4) return false;
  v = Get32(m_p);
  m_p += 4;
  m_left -= 4;
  return true;
}

// When only the first half is there, its 4 bytes are already consumed on return, so a caller must
// stop reading after false.
bool Reader::U64(uint64_t& v) {
  uint32_t hi, lo;
  if (!U32(hi) || !U32(lo)) return false;
  v = (static_cast<uint64_t>(hi) << 32) | lo;
  return true;
}

// The announced length is held against the bytes really left before the string is assigned: a
// length of 5 with 3 bytes left fails without allocating. After false the reader may already stand
// past the length field.
bool Reader::Text(std::string& s, size_t maxLen) {
  uint32_t n;
  if (!U32(n)) return false;
  if (n > maxLen || n > m_left) return false;
  s.assign(reinterpret_cast<const char*>(m_p), n);
  // An embedded NUL would make the text look shorter to code that takes it as a C string.
  if (s.find('\0') != std::string::npos) return false;
  m_p += n;
  m_left -= n;
  return true;
}

// ---------------------------------------------------------------------------

void SendGate::lock() {
  // m_mu guards only the flag and is released on return; it is m_held that stays set while a frame
  // is sent. The predicate also covers spurious wake-ups.
  std::unique_lock<std::mutex> lock(m_mu);
  m_free.wait(lock, [this] { return !m_held; });
  m_held = true;
}

void SendGate::unlock() {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_held = false;
  }
  // Notified after m_mu is released, so the woken thread does not at once block on it. One wake-up
  // is enough, as only one waiter can take the gate.
  m_free.notify_one();
}

bool SendGate::try_lock_for(std::chrono::milliseconds realTime) {
  std::unique_lock<std::mutex> lock(m_mu);
  // The result is the predicate's last value, so a gate freed just as the time runs out is still
  // taken.
  if (!m_free.wait_for(lock, realTime, [this] { return !m_held; })) return false;
  m_held = true;
  return true;
}

// Non-blocking mode is what lets the deadlines work: a call that cannot proceed returns EAGAIN and
// RetryAfter waits in poll, instead of the call blocking without limit.
Connection::Connection(int fd) : m_fd(fd), m_buf(new uint8_t[kBufSize]) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

Connection::~Connection() = default;

// A negative time left means no limit. With 1200 ms left the polls last about 500, 500 and 200 ms.
// IO_OK means only that poll reported something, a hang-up or error included; the caller's next
// socket call finds out which. A spent deadline gives IO_TIMEOUT without polling.
Connection::Io Connection::WaitFor(short events, const kwclock::Deadline& deadline) {
  for (;;) {
    if (m_interrupted) return IO_INTERRUPTED;
    int64_t left = deadline.RealMsLeft();
    if (left == 0) return IO_TIMEOUT;
    // Wake up now and then so that an interrupt is seen even if the
    // shutdown did not wake the poll.
    int slice = (left < 0 || left > 500) ? 500 : static_cast<int>(left);
    struct pollfd p {};
    p.fd = m_fd.get();
    p.events = events;
    int rc = ::poll(&p, 1, slice);
    if (rc > 0) return IO_OK;
    if (rc < 0 && errno != EINTR) {
      m_errno = errno;
      return IO_ERROR;
    }
  }
}

// Reads errno, so it must still be that of the failed call. A reset or broken pipe is reported as
// IO_EOF, like an orderly close, with the errno kept for LastErrno.
Connection::Io Connection::RetryAfter(short events, const kwclock::Deadline& deadline) {
  const int e = errno;
  if (e == EINTR) return IO_OK;
  if (e == EAGAIN || e == EWOULDBLOCK) return WaitFor(events, deadline);
  m_errno = e;
  if (e == ECONNRESET || e == EPIPE) return IO_EOF;
  return IO_ERROR;
}

// Buffered bytes are used up first, then the socket is read. A 20-byte header usually brings later
// bytes into m_buf with it, and the next read starts from those, so every reader of this
// connection must go through the same buffer.
Connection::Io Connection::ReadExact(void* buf, size_t len, const kwclock::Deadline& deadline,
                                     size_t& got) {
  got = 0;
  uint8_t* out = static_cast<uint8_t*>(buf);
  while (got < len) {
    if (m_bufPos < m_bufLen) {
      size_t n = std::min(len - got, m_bufLen - m_bufPos);
      std::memcpy(out + got, m_buf.get() + m_bufPos, n);
      m_bufPos += n;
      got += n;
      continue;
    }
    // Checked only once the buffer is empty: bytes already received are still delivered after an
    // interrupt.
    if (m_interrupted) return IO_INTERRUPTED;
    // Right after this side sent something the peer answers, nothing can
    // be there yet: wait for it before the first read instead of after a
    // read that finds nothing. Not on a spent deadline: what already
    // arrived is still read.
    if (m_answerDue.exchange(false, std::memory_order_relaxed) && deadline.RealMsLeft() != 0) {
      Io w = WaitFor(POLLIN, deadline);
      if (w != IO_OK) return w;
    }
    // Large reads go straight to the caller's buffer; small ones fill ours.
    size_t want = len - got;
    // m_buf is empty at this point, so receiving past it keeps the byte order. Once fewer than 64
    // KiB remain to be read, the rest goes through the buffer again.
    bool direct = want >= kBufSize;
    ssize_t r = direct ? ::recv(m_fd.get(), out + got, want, 0)
                       : ::recv(m_fd.get(), m_buf.get(), kBufSize, 0);
    if (r > 0) {
      if (direct) {
        got += static_cast<size_t>(r);
      } else {
        m_bufPos = 0;
        m_bufLen = static_cast<size_t>(r);
      }
      continue;
    }
    // Interrupt shuts down the receiving side, which also makes recv return 0; the flag tells that
    // from the peer's close.
    if (r == 0) return m_interrupted ? IO_INTERRUPTED : IO_EOF;
    Io w = RetryAfter(POLLIN, deadline);
    if (w != IO_OK) return w;
  }
  return IO_OK;
}

// On every return, the room taken and not given back equals got, so the caller can account for a
// partial payload by got alone.
Connection::Io Connection::ReadArriving(void* buf, size_t len, const kwclock::Deadline& deadline,
                                        size_t& got, Room& room) {
  got = 0;
  uint8_t* out = static_cast<uint8_t*>(buf);
  while (got < len) {
    if (m_bufPos < m_bufLen) {
      size_t n = std::min(len - got, m_bufLen - m_bufPos);
      // Room is asked for before the copy; when it is refused, the bytes stay in m_buf and got
      // does not count them.
      if (!room.Take(n)) return IO_NO_ROOM;
      std::memcpy(out + got, m_buf.get() + m_bufPos, n);
      m_bufPos += n;
      got += n;
      continue;
    }
    if (m_interrupted) return IO_INTERRUPTED;
    if (m_answerDue.exchange(false, std::memory_order_relaxed) && deadline.RealMsLeft() != 0) {
      Io w = WaitFor(POLLIN, deadline);
      if (w != IO_OK) return w;
    }
    // Small reads fill our buffer, as ReadExact's do (what it holds beyond
    // this read is the next frame's, and takes room when that is read).
    if (len - got < kBufSize) {
      ssize_t r = ::recv(m_fd.get(), m_buf.get(), kBufSize, 0);
      if (r > 0) {
        m_bufPos = 0;
        m_bufLen = static_cast<size_t>(r);
        continue;
      }
      if (r == 0) return m_interrupted ? IO_INTERRUPTED : IO_EOF;
      Io w = RetryAfter(POLLIN, deadline);
      if (w != IO_OK) return w;
      continue;
    }
    // A large read takes what has arrived and waits in the socket: only that
    // takes room. With nothing there, wait until something (or the end) comes.
    int waiting = 0;
    if (::ioctl(m_fd.get(), FIONREAD, &waiting) != 0 || waiting <= 0) {
      Io w = WaitFor(POLLIN, deadline);
      if (w != IO_OK) return w;
      // Ready but with nothing to count means the end of the stream or an error; asking for one
      // byte lets recv report which.
      if (::ioctl(m_fd.get(), FIONREAD, &waiting) != 0 || waiting <= 0) waiting = 1;
    }
    // With 1 MiB still to come and 200000 bytes waiting, room is taken for 200000 only.
    const size_t want = std::min(len - got, static_cast<size_t>(waiting));
    if (!room.Take(want)) return IO_NO_ROOM;
    ssize_t r = ::recv(m_fd.get(), out + got, want, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      if (static_cast<size_t>(r) < want) room.GiveBack(want - static_cast<size_t>(r));
      continue;
    }
    room.GiveBack(want);
    if (r == 0) return m_interrupted ? IO_INTERRUPTED : IO_EOF;
    Io w = RetryAfter(POLLIN, deadline);
    if (w != IO_OK) return w;
  }
  return IO_OK;
}

size_t Connection::Unacknowledged() const {
  int queued = 0;
  // On failure the answer 0 makes WriteAll count all accepted bytes as taken.
  if (::ioctl(m_fd.get(), SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<size_t>(queued);
}

size_t Connection::Unsent() const {
  int unsent = 0;
  if (::ioctl(m_fd.get(), SIOCOUTQNSD, &unsent) != 0 || unsent < 0) return Unacknowledged();
  return static_cast<size_t>(unsent);
}

// The vectors are advanced in place as bytes go out, so the caller's iov no longer describes the
// message afterwards. A negative stallHostMs leaves only the deadline and measures nothing:
// Taken() is then 0.
Connection::Io Connection::WriteAll(struct iovec* iov, int count, const kwclock::Deadline& deadline,
                                    int64_t stallHostMs) {
  int idx = 0;
  // The stall clock is begun again whenever the peer has taken bytes: the
  // bytes the socket accepted less those it still holds untaken grew (its
  // count includes bytes of earlier writes, taken first). A large send
  // buffer wakes the writer only once much of it has drained, so the socket
  // is asked between those wake-ups too.
  const bool stalls = stallHostMs >= 0;
  kwclock::Deadline stall(stallHostMs);
  const auto begun = std::chrono::steady_clock::now();
  // A stall limit of 8000 ms asks the socket about every 1000 ms; the minimum of 1 keeps limits
  // under 8 ms from giving a slice of 0.
  const int64_t sliceHostMs = std::max<int64_t>(stallHostMs / 8, 1);
  // What the peer took is counted from the first wait, and past what was on
  // its way to it then: what a TCP peer's system takes into its buffer
  // without its reader (at once, on loopback) is not a byte the peer took.
  size_t accepted = 0;
  bool waited = false;
  int64_t takenFirst = 0;
  int64_t takenMost = 0;
  m_taken = 0;
  m_takenRealMs = 0;
  // Any growth restarts the stall clock, but only growth past takenFirst counts in m_taken. The
  // values are signed because bytes of earlier writes may still be queued: 100 accepted with 300
  // unacknowledged gives -200.
  auto peerTook = [&] {
    const int64_t taken = static_cast<int64_t>(accepted) - static_cast<int64_t>(Unacknowledged());
    if (taken <= takenMost) return false;
    takenMost = taken;
    if (taken > takenFirst) {
      m_taken = static_cast<size_t>(taken - takenFirst);
      m_takenRealMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - begun)
                          .count();
    }
    return true;
  };
  while (idx < count) {
    if (iov[idx].iov_len == 0) {
      ++idx;
      continue;
    }
    if (m_interrupted) return IO_INTERRUPTED;
    struct msghdr msg {};
    msg.msg_iov = iov + idx;
    msg.msg_iovlen = static_cast<size_t>(count - idx);
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE, which RetryAfter reports as IO_EOF,
    // instead of a SIGPIPE that would end the process by default.
    ssize_t w = ::sendmsg(m_fd.get(), &msg, MSG_NOSIGNAL);
    if (w >= 0) {
      size_t n = static_cast<size_t>(w);
      accepted += n;
      // A send may stop inside a vector: with vectors of 20 and 1000 bytes and 120 sent, the first
      // is passed and the second moves on by 100, leaving 900.
      while (idx < count && n >= iov[idx].iov_len) {
        n -= iov[idx].iov_len;
        ++idx;
      }
      if (idx < count && n > 0) {
        iov[idx].iov_base = static_cast<uint8_t*>(iov[idx].iov_base) + n;
        iov[idx].iov_len -= n;
      }
      continue;
    }
    if (!stalls) {
      Io r = RetryAfter(POLLOUT, deadline);
      if (r != IO_OK) return r;
      continue;
    }
    // The send's errno decides what the wait does; the questions to the
    // socket below may set another.
    const int sendErrno = errno;
    // With 1000 bytes accepted, 600 unacknowledged and 200 unsent, takenMost starts at 400 and
    // takenFirst at 800. Reaching 700 later restarts the stall clock only; reaching 900 makes
    // m_taken 100.
    if (!waited) {
      waited = true;
      takenMost = static_cast<int64_t>(accepted) - static_cast<int64_t>(Unacknowledged());
      takenFirst = static_cast<int64_t>(accepted) - static_cast<int64_t>(Unsent());
    }
    // The wait ends at the deadline, at the end of the stall, or after a
    // slice of it, when the socket is asked what the peer took meanwhile.
    const kwclock::Deadline slice(sliceHostMs);
    const kwclock::Deadline* until = &slice;
    // A deadline without limit has a negative time left and must not win the comparison.
    auto sooner = [](const kwclock::Deadline& d, const kwclock::Deadline* than) {
      const int64_t left = d.RealMsLeft();
      return left >= 0 && left < than->RealMsLeft();
    };
    if (sooner(stall, until)) until = &stall;
    if (sooner(deadline, until)) until = &deadline;
    errno = sendErrno;
    Io r = RetryAfter(POLLOUT, *until);
    // Asked before the stall is judged, so bytes taken during the last slice still save the write
    // from IO_STALLED. A timeout of the slice alone falls through and sends again.
    if (peerTook()) stall = kwclock::Deadline(stallHostMs);
    if (r == IO_TIMEOUT && until == &deadline) return IO_TIMEOUT;
    if (r == IO_TIMEOUT && stall.Expired()) return IO_STALLED;
    if (r != IO_OK && r != IO_TIMEOUT) return r;
  }
  // Only a hint, hence the relaxed order: a read that misses it makes one recv that finds nothing
  // and then waits anyway.
  m_answerDue.store(true, std::memory_order_relaxed);
  return IO_OK;
}

// Buffered bytes are still to be read, so they answer false at once. MSG_PEEK leaves the byte it
// looks at for the next read.
bool Connection::PeerClosed() {
  if (m_bufPos < m_bufLen) return false;
  uint8_t b;
  ssize_t r = ::recv(m_fd.get(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (r == 0) return true;
  if (r < 0 && (errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN)) return true;
  return false;
}

// Closes one direction only: the peer sees the end of the stream after the bytes already written,
// while this side can still read, as Drain does.
void Connection::ShutdownWrite() {
  ::shutdown(m_fd.get(), SHUT_WR);
}

void Connection::Interrupt() {
  // Set before the shutdown, so that a reader woken by it finds the flag and returns
  // IO_INTERRUPTED rather than IO_EOF. The descriptor stays open, so its number cannot be reused
  // under the other thread.
  m_interrupted = true;
  ::shutdown(m_fd.get(), SHUT_RD);
}

// Closing a TCP socket with unread bytes resets the connection, which can cost the peer the last
// frame sent to it; draining first avoids that. The end is fixed at the start, so a peer that
// keeps sending cannot prolong it.
void Connection::Drain(int64_t realMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
  uint8_t tmp[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return;
    struct pollfd p {};
    p.fd = m_fd.get();
    p.events = POLLIN;
    int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return;
    ssize_t r = ::recv(m_fd.get(), tmp, sizeof tmp, 0);
    if (r <= 0 && !(r < 0 && (errno == EINTR || errno == EAGAIN))) return;
  }
}

}  // namespace kwnet
