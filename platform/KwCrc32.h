// The library's one CRC-32 engine: the standard reflected CRC-32 (polynomial
// 0xEDB88320, as zlib, gzip and PKZIP compute it), on ISA-L's folding code
// when the build found ISA-L, else on zlib's crc32.
//
// Two forms of one computation:
//   Crc32(crc, data, n)      the published value; chains like zlib's crc32
//                            (start with 0).
//   Register(reg, data, n)   the working register without the final
//                            inversion (start with 0xFFFFFFFF).
//
// Files are read in blocks of at most kReadBlock bytes into a buffer kept per
// thread: it grows to what the largest file so far needed (the power of two
// above its size, never above kReadBlock) and is reused for the next file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kwcrc {

// Largest read of a file: big enough that a system call costs little next to
// the bytes it brings, small enough that the bytes are still in the cache when
// the CRC runs over them.
const size_t kReadBlock = 256 * 1024;

uint32_t Crc32(uint32_t crc, const void* data, size_t length);

inline uint32_t Register(uint32_t reg, const void* data, size_t length) {
  return ~Crc32(~reg, data, length);
}

// True when a published checksum is the CRC-32 crc (its low 32 bits) in
// either form: the standard value, or its complement, the form the download
// center publishes UNIX files in. Not every file of a side is published in
// the side's own form, so a file is judged by the form its checksum came in.
inline bool MatchesEitherForm(uint64_t crc, uint64_t published) {
  const uint64_t value = crc & 0xFFFFFFFFull;
  return published == value || published == (value ^ 0xFFFFFFFFull);
}

// Checksum texts. A published checksum is a text of one of two forms: the
// decimal number of the CRC-32 (at most 20 digits) or "0x" / "0X" and its
// hexadecimal digits (at most 16); line ends (CR, LF) may follow it, nothing
// else. A checksum companion (the ".description" beside a description or an
// install map) holds one such text and nothing more, so it never has more
// than kCompanionMaxBytes bytes: a larger one, or one that is not of that
// form, is refused, and never read whole.
constexpr size_t kCompanionMaxBytes = 256;

// True when text is a checksum text as above (with or without line ends).
bool IsChecksumText(std::string_view text);
// True when text may still become a checksum text as more bytes follow it:
// every checksum text's beginnings, the empty text among them. A companion
// arriving is refused at its first byte that no checksum text has there.
bool MayBeginChecksumText(std::string_view text);

// This thread's read buffer for a file of fileSize bytes: at least
// the smallest power of two from 4096 up to kReadBlock that holds fileSize
// (capacity receives its size).
// Null when no memory could be had.
unsigned char* ThreadBuffer(uint64_t fileSize, size_t& capacity);

// Runs reg over the bytes of fd from its position to its end. Returns 0, or
// the errno of the failed read (reg then holds the register of the bytes read
// before it), or ENOMEM when no buffer could be had. sizeHint, when known,
// is the size fstat gave for fd, a regular file: it sizes the buffer, and a
// read that comes back short once that many bytes are in is the end of the
// file (otherwise the file is read until a read gives nothing).
const uint64_t kUnknownSize = ~0ull;
int RegisterOfFd(int fd, uint32_t& reg, uint64_t sizeHint = kUnknownSize);

// "isa-l" or "zlib": the code the engine runs on.
const char* EngineName();

}  // namespace kwcrc
