// The CRC-32 engine: Crc32 and the register form on ISA-L or zlib, the
// per-thread read buffer, the register of a whole file read from a
// descriptor, the form of a checksum text, and the name of the engine in use.
#include "platform/KwCrc32.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>

#ifdef KW_HAVE_ISAL
#include <isa-l.h>
#else
#include <zlib.h>
#endif

#include "platform/KwMakeUnique.h"

namespace kwcrc {

uint32_t Crc32(uint32_t crc, const void* data, size_t length) {
  if (length == 0 || data == nullptr) return crc;
#ifdef KW_HAVE_ISAL
  return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data),
                         static_cast<uint64_t>(length));
#else
  // zlib takes at most UINT_MAX bytes per call.
  const Bytef* p = static_cast<const Bytef*>(data);
  uLong c = crc;
  while (length > 0) {
    uInt step = length > (1u << 30) ? (1u << 30) : static_cast<uInt>(length);
    c = crc32(c, p, step);
    p += step;
    length -= step;
  }
  return static_cast<uint32_t>(c);
#endif
}

unsigned char* ThreadBuffer(uint64_t fileSize, size_t& capacity) {
  thread_local std::unique_ptr<unsigned char[]> buffer;
  thread_local size_t size = 0;
  // Whole pages, in powers of two, so that files of growing sizes do not
  // make the buffer grow by a little each time.
  size_t want = 4096;
  while (want < fileSize && want < kReadBlock) want *= 2;
  if (size < want) {
    buffer.reset();
    size = 0;
    buffer = kw::MakeUniqueNoThrow<unsigned char[]>(want);
    if (buffer) size = want;
  }
  capacity = size;
  return buffer.get();
}

int RegisterOfFd(int fd, uint32_t& reg, uint64_t sizeHint) {
  uint64_t fileSize = sizeHint;
  struct stat st;
  if (fileSize == kUnknownSize)
    fileSize = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size)
                                                            : kReadBlock;
  size_t capacity = 0;
  unsigned char* buffer = ThreadBuffer(fileSize, capacity);
  if (buffer == nullptr) return ENOMEM;
  // A regular file of a known size ends where a read comes back short with
  // all of its bytes in: a small file takes one read, not a second one that
  // only finds the end. A file that grew since keeps being read.
  const bool sized = sizeHint != kUnknownSize && sizeHint > 0;
  uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer, capacity);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    reg = Register(reg, buffer, static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
    if (sized && total >= sizeHint && static_cast<size_t>(n) < capacity) return 0;
  }
}

const char* EngineName() {
#ifdef KW_HAVE_ISAL
  return "isa-l";
#else
  return "zlib";
#endif
}

namespace {

bool IsDecimalDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsHexDigit(char c) {
  return IsDecimalDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Reads text as far as it goes in a checksum text's form: digits counts the
// digits of its number; false as soon as a character no checksum text has
// there comes, or a number has more digits than its form allows.
bool ScanChecksumText(std::string_view text, size_t& digits) {
  digits = 0;
  size_t i = 0;
  const bool hex = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (hex) i = 2;
  const size_t most = hex ? 16 : 20;
  for (; i < text.size() && (hex ? IsHexDigit(text[i]) : IsDecimalDigit(text[i])); ++i)
    if (++digits > most) return false;
  // Only line ends after the number, and only after a number.
  if (i < text.size() && digits == 0) return false;
  for (; i < text.size(); ++i)
    if (text[i] != '\r' && text[i] != '\n') return false;
  return true;
}

}  // namespace

bool IsChecksumText(std::string_view text) {
  size_t digits = 0;
  return text.size() <= kCompanionMaxBytes && ScanChecksumText(text, digits) && digits != 0;
}

bool MayBeginChecksumText(std::string_view text) {
  size_t digits = 0;
  return text.size() <= kCompanionMaxBytes && ScanChecksumText(text, digits);
}

}  // namespace kwcrc
