// The payload of one frame made from pieces as they come (a message sent
// while it is encoded), so that a large payload is never held whole as plain
// text: the plain bytes are kept while they fit the frame's limit on the
// wire; past it they go through the compressor as they come and only the
// compressed bytes are kept. The payload it gives is byte for byte the one a
// frame of the whole text gets (kwnet::CompressPayload of the whole text at
// the same level, or the plain text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/KwFrame.h"

namespace kwnet {

class PayloadStream {
 public:
  // Why Finish gave no payload.
  enum Over {
    kWithin,      // a payload was made
    kOverPlain,   // the plain text is longer than plainLimit
    kOverPacked,  // compressed, it still does not fit wireLimit
  };

  // wireLimit: the largest payload on the wire; plainLimit: the longest
  // plain text; compress: compressed also when the plain text fits the wire
  // (a session that compresses), from 512 bytes on; level: zlib's.
  PayloadStream(size_t wireLimit, size_t plainLimit, bool compress, int level);
  ~PayloadStream();
  PayloadStream(const PayloadStream&) = delete;
  PayloadStream& operator=(const PayloadStream&) = delete;

  // The next piece of plain text. Past a limit the bytes are only counted.
  void Add(const uint8_t* data, size_t length);
  // After the last piece: true with the payload, false with Overs() telling
  // which limit the text is over.
  bool Finish();
  // Gives back every buffer (the payload is gone).
  void Release();

  Over Overs() const { return m_over; }
  // The plain text's length: every byte added, also past a limit.
  size_t PlainLength() const { return m_plainLength; }
  const uint8_t* Payload() const { return m_payload; }
  size_t PayloadLength() const { return m_payloadLength; }
  uint16_t Flags() const { return m_flags; }
  // The bytes its buffers and the compressor hold now.
  size_t HeldBytes() const;

 private:
  void KeepPlain(const uint8_t* data, size_t length);
  // Starts the compressor with the plain bytes kept so far.
  bool StartPacking();
  // Runs the compressor over the bytes (flush: Z_NO_FLUSH or Z_FINISH);
  // false when its output does not fit the wire.
  bool Pack(const uint8_t* data, size_t length, int flush);
  void GoOver(Over over);

  const size_t m_wireLimit;
  const size_t m_plainLimit;
  const bool m_compress;
  const int m_level;
  Over m_over = kWithin;
  size_t m_plainLength = 0;
  // The plain bytes while they fit the wire (storage of the wire's limit
  // once it is large: a mapping whose pages are touched as they are written).
  PayloadBytes m_plain;
  size_t m_plainKept = 0;
  // The compressed payload: its 4-byte plain length, then the zlib stream.
  PayloadBytes m_packed;
  size_t m_packedLength = 0;
  struct Compressor;
  std::unique_ptr<Compressor> m_z;  // while the text is compressed as it comes
  // A plain text within the wire compressed whole (a session that compresses).
  std::vector<uint8_t> m_small;
  const uint8_t* m_payload = nullptr;
  size_t m_payloadLength = 0;
  uint16_t m_flags = 0;
};

}  // namespace kwnet
