// PayloadStream: the payload of one frame made from pieces as they come, the
// plain bytes kept while they fit the wire, compressed as they come past it.
#include "platform/KwPayloadStream.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace kwnet {

namespace {

// What zlib's compressor holds at its default window and memory level.
constexpr size_t kCompressorBytes = 262u * 1024;

void PutLength(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

struct PayloadStream::Compressor {
  z_stream z{};
  bool started = false;
  ~Compressor() {
    if (started) deflateEnd(&z);
  }
};

PayloadStream::PayloadStream(size_t wireLimit, size_t plainLimit, bool compress, int level)
    : m_wireLimit(wireLimit), m_plainLimit(plainLimit), m_compress(compress), m_level(level) {}

PayloadStream::~PayloadStream() = default;

void PayloadStream::Add(const uint8_t* data, size_t length) {
  if (length == 0) return;
  m_plainLength += length;
  if (m_over != kWithin) return;
  if (m_plainLength > m_plainLimit) {
    GoOver(kOverPlain);
    return;
  }
  if (!m_z && m_plainKept + length <= m_wireLimit) {
    KeepPlain(data, length);
    return;
  }
  // Past the wire's limit the text goes only compressed: from here on it
  // goes through the compressor as it comes.
  if ((!m_z && !StartPacking()) || !Pack(data, length, Z_NO_FLUSH)) GoOver(kOverPacked);
}

void PayloadStream::KeepPlain(const uint8_t* data, size_t length) {
  const size_t need = m_plainKept + length;
  if (need > m_plain.size()) {
    // Small texts stay on the heap; a large one gets storage of the wire's
    // limit at once, a mapping whose pages become resident as they are
    // written (no copy as it grows).
    const size_t room = need < kMappedPayload
                            ? std::min(kMappedPayload - 1, std::max(need, 2 * m_plain.size()))
                            : m_wireLimit;
    m_plain.resize(room);
  }
  std::memcpy(m_plain.data() + m_plainKept, data, length);
  m_plainKept = need;
}

bool PayloadStream::StartPacking() {
  m_z.reset(new (std::nothrow) Compressor);
  if (!m_z || deflateInit(&m_z->z, m_level) != Z_OK) {
    m_z.reset();
    return false;
  }
  m_z->started = true;
  m_packed.resize(m_wireLimit);
  m_packedLength = 4;  // the plain length goes first, once it is known
  PayloadBytes plain;
  plain.swap(m_plain);
  const size_t kept = m_plainKept;
  m_plainKept = 0;
  return Pack(plain.data(), kept, Z_NO_FLUSH);
}

bool PayloadStream::Pack(const uint8_t* data, size_t length, int flush) {
  z_stream& z = m_z->z;
  z.next_in = const_cast<Bytef*>(data);
  size_t left = length;
  for (;;) {
    const size_t now = std::min<size_t>(left, UINT_MAX);
    z.avail_in = static_cast<uInt>(now);
    z.next_out = m_packed.data() + m_packedLength;
    z.avail_out = static_cast<uInt>(m_wireLimit - m_packedLength);
    const int rc = deflate(&z, left > now ? Z_NO_FLUSH : flush);
    m_packedLength = m_wireLimit - z.avail_out;
    left -= now - z.avail_in;
    if (flush == Z_FINISH && left == 0) return rc == Z_STREAM_END;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
    // Output that fills the wire leaves no room for the stream's end.
    if (z.avail_out == 0) return false;
    if (left == 0) return true;
  }
}

bool PayloadStream::Finish() {
  if (m_over != kWithin) return false;
  if (m_z) {
    if (!Pack(nullptr, 0, Z_FINISH)) {
      GoOver(kOverPacked);
      return false;
    }
    m_z.reset();
    PutLength(m_packed.data(), static_cast<uint32_t>(m_plainLength));
    m_payload = m_packed.data();
    m_payloadLength = m_packedLength;
    m_flags = kFlagCompressed;
    return true;
  }
  if (m_compress && m_plainKept >= 512 &&
      CompressPayload(m_plain.data(), m_plainKept, m_small, m_level, m_wireLimit)) {
    PayloadBytes().swap(m_plain);
    m_payload = m_small.data();
    m_payloadLength = m_small.size();
    m_flags = kFlagCompressed;
    return true;
  }
  m_payload = m_plain.data();
  m_payloadLength = m_plainKept;
  m_flags = 0;
  return true;
}

void PayloadStream::GoOver(Over over) {
  m_over = over;
  Release();
}

void PayloadStream::Release() {
  m_z.reset();
  PayloadBytes().swap(m_plain);
  PayloadBytes().swap(m_packed);
  std::vector<uint8_t>().swap(m_small);
  m_plainKept = 0;
  m_packedLength = 0;
  m_payload = nullptr;
  m_payloadLength = 0;
}

size_t PayloadStream::HeldBytes() const {
  // A mapping counts the pages written; heap storage counts whole.
  const size_t plain = m_plain.size() >= kMappedPayload ? m_plainKept : m_plain.size();
  return plain + m_packedLength + (m_z ? kCompressorBytes : 0) + m_small.capacity();
}

}  // namespace kwnet
