// Fuzz target: decoders of the legacy binary records.
//
// Input: 4 bytes (big-endian) that pick the message id, then the record's
// bytes. An id outside the table picks a table entry by its value, so every
// decoder is reached. A record that decodes must encode back to the very
// same bytes (the encoding is canonical) and be released without a leak; a
// record that does not decode must leave nothing behind.
//
// fuzz-sources: platform/kwxdr.cpp platform/kwsDatabuf.cpp platform/CTqError.cpp
// platform/KwMemoryBudget.cpp platform/KwClock.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/kwsDatabuf.h"
#include "platform/kwxdr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t id =
      (uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) | (uint32_t(data[2]) << 8) | data[3];
  const std::vector<uint32_t>& ids = kwxdr::KnownIds();
  if (!kwxdr::IsKnown(id)) id = ids[id % ids.size()];
  const uint8_t* body = data + 4;
  const size_t len = size - 4;

  void* record = nullptr;
  CTqError err = kwxdr::Decode(id, len ? body : nullptr, len, record);
  if (err.IsError()) {
    if (record != nullptr) std::abort();       // a refused record leaves nothing
    if (err.AsString().empty()) std::abort();  // and says why
    return 0;
  }
  std::vector<uint8_t> again;
  CTqError enc = kwxdr::Encode(id, record, again);
  if (enc.IsError()) std::abort();
  if (again.size() != len || (len && std::memcmp(again.data(), body, len) != 0)) std::abort();
  kwxdr::Free(id, record);

  // The same bytes through a receive buffer.
  kwsDatabuf_v2 buf;
  if (buf.decode(id, len ? body : nullptr, len).IsError()) std::abort();
  return 0;
}
