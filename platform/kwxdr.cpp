// Wire codec of the legacy binary records.
#include "platform/kwxdr.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "platform/KwMakeUnique.h"
#include "platform/KwMemoryBudget.h"
#include "platform/kwsRecordFields.h"

namespace kwxdr {
namespace {

// Turns legacy records into big-endian bytes and back, driven by a table keyed on message id.
// WalkFields passes a record to a visitor, and the Writer, MinSize, Reader and Releaser visitors
// share that walk, so the wire order cannot drift between them. A decode walks the bytes twice,
// first to check and size them, then to allocate, and the decoded record holds a share of the
// message budget until Free. On the wire a text is a length word, its bytes and zero padding to 4.
// This value in place of a length means no text, which keeps a null pointer distinct from "".
constexpr uint32_t kNoText = 0xffffffffu;

// Eight digits with leading zeros plus "0x" make 10 characters and a NUL, so 16 bytes are enough.
std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// Zero bytes needed to bring n to a multiple of 4: n = 5 gives 3, n = 8 gives 0. The outer mask
// turns the 4 of an exact multiple into 0.
size_t Pad4(size_t n) {
  return (4 - (n & 3)) & 3;
}

// ---------------------------------------------------------------------------
// The nested records of a field visitor: an inline record, and each element of
// an inline array, is walked field by field while the visitor is ok() (a
// visitor that cannot fail always is).
template <class Visitor>
class NestedWalk {
 public:
  // Default for visitors that cannot fail. Writer and Reader hide it with their own ok(), which
  // the walk reaches because it calls through self().
  bool ok() const { return true; }
  template <class T>
  void inlineRecord(T& r) {
    if (self().ok()) WalkFields(self(), r);
  }
  template <class T, size_t N>
  void inlineArray(T (&a)[N]) {
    // The check before each element stops a failed walk early. The scalar methods of Writer and
    // Reader also do nothing useful after a failure, so the rest of the current element is
    // harmless.
    for (size_t i = 0; self().ok() && i < N; ++i) WalkFields(self(), a[i]);
  }

 private:
  // Static dispatch to the derived visitor. It is valid only when Visitor is the class that
  // inherits from this base.
  Visitor& self() { return static_cast<Visitor&>(*this); }
};

// ---------------------------------------------------------------------------
// Encoder: appends each field to out; the first failure stops the walk.
class Writer : public NestedWalk<Writer> {
 public:
  // The record is appended to whatever out already holds. The reference must outlive the Writer.
  explicit Writer(std::vector<uint8_t>& out) : m_out(out) {}

  bool ok() const { return m_ok; }
  const std::string& why() const { return m_why; }

  // Signed values travel as their two's complement bits, so -1 becomes ff ff ff ff.
  void i32(int32_t& x) { put32(static_cast<uint32_t>(x)); }
  void u32(uint32_t& x) { put32(x); }
  void i64(int64_t& x) { put64(static_cast<uint64_t>(x)); }
  void u64(uint64_t& x) { put64(x); }

  void text(char*& p) {
    if (!m_ok) return;
    if (p == nullptr) {
      put32(kNoText);
      return;
    }
    // The scan stops one byte past the limit, enough to tell a text of exactly kMaxTextLength,
    // which is accepted, from a longer one without reading further.
    size_t n = strnlen(p, size_t(kMaxTextLength) + 1);
    if (n > kMaxTextLength)
      return fail("text longer than " + std::to_string(kMaxTextLength) + " bytes");
    putText(p, n);
  }

  template <size_t N>
  void fixedText(char (&a)[N]) {
    if (!m_ok) return;
    size_t n = strnlen(a, N);
    // No NUL within the N bytes means the buffer is full to the end. The longest text of a
    // 1024-byte field is therefore 1023 bytes, the same bound the Reader applies.
    if (n == N) return fail("text of a " + std::to_string(N) + "-byte field is not terminated");
    putText(a, n);
  }

  template <class C, class T>
  void list(C& count, T*& items) {
    if (!m_ok) return;
    // The count may be a signed field, so the negative case must go before the cast to uint64_t,
    // which would turn -1 into a huge number.
    if (count < 0) return fail("negative list count " + std::to_string(count));
    if (static_cast<uint64_t>(count) > kMaxListCount)
      return fail("list count " + std::to_string(count) + " above the limit of " +
                  std::to_string(kMaxListCount));
    // A null array is accepted only with a count of 0. An array with a count of 0 is encoded as an
    // empty list and its elements are not looked at.
    if (count > 0 && items == nullptr)
      return fail("list count " + std::to_string(count) + " without an array");
    put32(static_cast<uint32_t>(count));
    for (uint64_t i = 0; m_ok && i < static_cast<uint64_t>(count); ++i) WalkFields(*this, items[i]);
  }

  // Layout padding takes no bytes on the wire, and the Reader sets it to 0 without consuming
  // input.
  void pad(uint32_t&) {}

  void nullAddress(void*& p) {
    if (!m_ok) return;
    if (p != nullptr) return fail("an address that must be 0 is set");
    // The address itself never travels. A zero word holds its place, and the Reader insists on
    // that zero.
    put32(0);
  }

 private:
  void fail(const std::string& why) {
    // Only the first reason is kept, since later failures would merely follow from it.
    if (m_ok) {
      m_ok = false;
      m_why = why;
    }
  }
  bool room(size_t n) {
    if (!m_ok) return false;
    // m_limit is counted from the size out had at construction, so earlier contents do not use up
    // this record's allowance.
    if (m_out.size() + n > m_limit) {
      fail("encoded record larger than " + std::to_string(kMaxMessageSize) + " bytes");
      return false;
    }
    return true;
  }
  void put32(uint32_t v) {
    if (!room(4)) return;
    // High byte first: 258 is written as 00 00 01 02.
    uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    m_out.insert(m_out.end(), b, b + 4);
  }
  void put64(uint64_t v) {
    // High word first. If it finds no room, the second call writes nothing either, because room()
    // refuses after a failure.
    put32(static_cast<uint32_t>(v >> 32));
    put32(static_cast<uint32_t>(v));
  }
  void putText(const char* p, size_t n) {
    // Room is checked for the whole text at once: 5 bytes need 4 + 5 + 3 = 12. The inserts below
    // rely on this check.
    if (!room(4 + n + Pad4(n))) return;
    put32(static_cast<uint32_t>(n));
    m_out.insert(m_out.end(), p, p + n);
    m_out.insert(m_out.end(), Pad4(n), uint8_t(0));
  }

  std::vector<uint8_t>& m_out;
  // Initialised from m_out, so m_out has to stay declared before it.
  size_t m_limit = m_out.size() + kMaxMessageSize;
  bool m_ok = true;
  std::string m_why;
};

// ---------------------------------------------------------------------------
// Smallest encoding of an element type: bounds a received count by the
// bytes that remain before anything is allocated.
class MinSize : public NestedWalk<MinSize> {
 public:
  size_t bytes = 0;
  void i32(int32_t&) { bytes += 4; }
  void u32(uint32_t&) { bytes += 4; }
  void i64(int64_t&) { bytes += 8; }
  void u64(uint64_t&) { bytes += 8; }
  // An absent or empty text is just its length word, so 4 bytes is the least it can take. The same
  // holds for a fixed text and for an empty list.
  void text(char*&) { bytes += 4; }
  template <size_t N>
  void fixedText(char (&)[N]) {
    bytes += 4;
  }
  template <class C, class T>
  void list(C&, T*&) {
    bytes += 4;
  }
  void nullAddress(void*&) { bytes += 4; }
  void pad(uint32_t&) {}
};

template <class T>
size_t MinWireSize() {
  // Worked out once per element type by walking an empty probe. The Reader multiplies it by a
  // received count: with a minimum of 4, a count of 10 is refused when fewer than 40 bytes remain.
  static const size_t size = [] {
    T probe{};
    MinSize m;
    WalkFields(m, probe);
    return m.bytes;
  }();
  return size;
}

// Heap bytes that one allocation of n bytes takes: the allocator's header
// and its rounding to 16 bytes, 32 bytes at least.
size_t HeapCost(size_t n) {
  // Adds 8 and rounds up to 16, so 24 bytes cost 32 and 25 bytes cost 48. The floor covers tiny
  // requests: 1 byte would round to 16 but costs 32.
  size_t c = (n + 8 + 15) & ~size_t(15);
  return c < 32 ? 32 : c;
}

// ---------------------------------------------------------------------------
// Decoder: fills a value-initialised record; every array and text is
// attached to the record as soon as it is allocated, so that a record left
// half-filled by a failure can be released with the Releaser.
//
// A sizing reader (sizeOnly) walks the same bytes with the same checks but
// allocates nothing: it adds up the heap bytes the decode would take and
// stops as soon as they pass kMaxDecodedSize.
class Reader : public NestedWalk<Reader> {
 public:
  // The bytes are not copied, so data must stay valid while the Reader is used. Decoded texts are
  // copies and do not depend on it afterwards.
  Reader(const uint8_t* data, size_t len, bool sizeOnly = false)
      : m_data(data), m_len(len), m_sizeOnly(sizeOnly) {}

  bool ok() const { return m_ok; }
  const std::string& why() const { return m_why; }
  size_t remaining() const { return m_len - m_pos; }
  size_t position() const { return m_pos; }
  size_t decodedBytes() const { return m_decoded; }

  // Counts an allocation of n bytes; false (and failed) past the bound.
  bool allocating(size_t n, size_t at) {
    if (!m_ok) return false;
    // Both passes count here, so the second one meets the same bound as the sizing pass.
    m_decoded += HeapCost(n);
    if (m_decoded > kMaxDecodedSize) {
      fail("decoded record larger than the limit of " + std::to_string(kMaxDecodedSize) + " bytes",
           at);
      return false;
    }
    return true;
  }

  // After a failure the get functions return 0, so the remaining scalars of a failed record become
  // 0.
  void i32(int32_t& x) { x = static_cast<int32_t>(get32("32-bit integer")); }
  void u32(uint32_t& x) { x = get32("32-bit integer"); }
  void i64(int64_t& x) { x = static_cast<int64_t>(get64()); }
  void u64(uint64_t& x) { x = get64(); }

  void text(char*& p) {
    // Cleared first, so that a failure on the way leaves a pointer the Releaser can handle.
    p = nullptr;
    size_t at = m_pos;
    uint32_t n = get32("text length");
    // The marker for no text must be caught before textBytes, which would take it as a length. A
    // length of 0 goes on and yields an allocated "", not null.
    if (!m_ok || n == kNoText) return;
    const uint8_t* bytes = textBytes(n, at);
    // The sizing pass leaves here with p still null, after the same checks and the same count as
    // the real pass.
    if (!bytes || !allocating(size_t(n) + 1, at) || m_sizeOnly) return;
    p = new char[n + 1];
    std::memcpy(p, bytes, n);
    p[n] = '\0';
  }

  template <size_t N>
  void fixedText(char (&a)[N]) {
    size_t at = m_pos;
    uint32_t n = get32("text length");
    if (!m_ok) return;
    if (n == kNoText)
      return fail("absent text for a fixed " + std::to_string(N) + "-byte field", at);
    // The NUL needs a byte too, so n may be at most N - 1. Without this check the copy or the
    // terminator would run past the field.
    if (n >= N)
      return fail("text of " + std::to_string(n) + " bytes does not fit a " + std::to_string(N) +
                      "-byte field",
                  at);
    const uint8_t* bytes = textBytes(n, at);
    if (!bytes) return;
    std::memcpy(a, bytes, n);
    // Clears the whole tail, which terminates the text and leaves nothing behind from an earlier
    // value.
    std::memset(a + n, 0, N - n);
  }

  template <class C, class T>
  void list(C& count, T*& items) {
    // An early return thus leaves a consistent empty list, with no count that lacks an array.
    count = 0;
    items = nullptr;
    size_t at = m_pos;
    uint32_t n = get32("list count");
    if (!m_ok || n == 0) return;
    if (n > kMaxListCount)
      return fail("list count " + std::to_string(n) + " above the limit of " +
                      std::to_string(kMaxListCount),
                  at);
    // The count field may be narrower or signed, so the value is compared with its own maximum
    // before the cast below.
    if (static_cast<uint64_t>(n) > static_cast<uint64_t>(std::numeric_limits<C>::max()))
      return fail("list count " + std::to_string(n) + " does not fit its field", at);
    // Stops a short message from asking for a large array: each element needs at least its minimum
    // size in the bytes that are left.
    if (static_cast<uint64_t>(n) * MinWireSize<T>() > remaining())
      return fail("list count " + std::to_string(n) + " larger than the " +
                      std::to_string(remaining()) + " bytes that remain",
                  at);
    if (!allocating(static_cast<size_t>(n) * sizeof(T), at)) return;
    if (m_sizeOnly) {
      // The elements' own texts and lists, read into one scratch element.
      T scratch{};
      // One scratch element can serve for all n, because in this mode texts and lists stay null
      // and there is nothing to release between rounds.
      for (uint32_t i = 0; m_ok && i < n; ++i) WalkFields(*this, scratch);
      return;
    }
    // Elements are zeroed and the count is set before the walk. If element 3 of 10 fails, the
    // Releaser can still visit all 10, finding null pointers in the unread ones.
    items = new T[n]();
    count = static_cast<C>(n);
    for (uint32_t i = 0; m_ok && i < n; ++i) WalkFields(*this, items[i]);
  }

  void pad(uint32_t& x) { x = 0; }

  void nullAddress(void*& p) {
    p = nullptr;
    size_t at = m_pos;
    uint32_t v = get32("address");
    if (m_ok && v != 0) fail("an address that must be 0 is set", at);
  }

  // Public because DecodeRecord also reports bytes left after the last field through it. The first
  // failure wins, and its offset points to the start of the offending item.
  void fail(const std::string& why, size_t at) {
    if (m_ok) {
      m_ok = false;
      m_why = why + " at byte " + std::to_string(at);
    }
  }

 private:
  uint32_t get32(const char* what) {
    // The 0 returned after a failure looks like a real value, so a caller that acts on the result
    // has to check m_ok first.
    if (!m_ok) return 0;
    if (remaining() < 4) {
      fail(std::string("record truncated: ") + what + " needs 4 bytes, " +
               std::to_string(remaining()) + " remain",
           m_pos);
      return 0;
    }
    const uint8_t* b = m_data + m_pos;
    m_pos += 4;
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
  }
  uint64_t get64() {
    // Tests all 8 bytes up front, so that the message names the 64-bit integer and half of it is
    // not consumed.
    if (m_ok && remaining() < 8) {
      fail("record truncated: 64-bit integer needs 8 bytes, " + std::to_string(remaining()) +
               " remain",
           m_pos);
      return 0;
    }
    // The high word is read in a statement of its own, because the operands of | have no fixed
    // order of evaluation.
    uint64_t hi = get32("64-bit integer");
    return (hi << 32) | get32("64-bit integer");
  }
  // Checks and consumes the n bytes and the padding of a text whose length
  // word was at 'at'; returns its bytes or null after a failure.
  const uint8_t* textBytes(uint32_t n, size_t at) {
    if (n > kMaxTextLength) {
      fail("text length " + std::to_string(n) + " above the limit of " +
               std::to_string(kMaxTextLength),
           at);
      return nullptr;
    }
    // A text of 5 bytes consumes 8. The sum is made in size_t so that it cannot wrap at 32 bits.
    size_t total = size_t(n) + Pad4(n);
    if (total > remaining()) {
      fail("record truncated: text of " + std::to_string(n) + " bytes, " +
               std::to_string(remaining()) + " remain",
           at);
      return nullptr;
    }
    const uint8_t* bytes = m_data + m_pos;
    // Records hold C strings, so a NUL inside would silently shorten the text for whoever reads
    // it.
    if (std::memchr(bytes, 0, n) != nullptr) {
      fail("text holds a NUL byte", at);
      return nullptr;
    }
    for (size_t i = n; i < total; ++i) {
      if (bytes[i] != 0) {
        fail("non-zero padding after a text", at);
        return nullptr;
      }
    }
    // Advances only once every check has passed.
    m_pos += total;
    return bytes;
  }

  const uint8_t* m_data;
  size_t m_len;
  const bool m_sizeOnly;
  size_t m_pos = 0;
  size_t m_decoded = 0;
  bool m_ok = true;
  std::string m_why;
};

// ---------------------------------------------------------------------------
// The shares of the message budget that decoded records hold, by record.
std::mutex g_sharesMu;
std::unordered_map<const void*, std::unique_ptr<KwBudgetHold>>& Shares() {
  // Created on first use and not deleted, so a record released during static destruction still
  // finds the table.
  static auto* shares = new std::unordered_map<const void*, std::unique_ptr<KwBudgetHold>>();
  return *shares;
}

void KeepShare(const void* record, std::unique_ptr<KwBudgetHold> hold) {
  std::lock_guard<std::mutex> lock(g_sharesMu);
  // May throw bad_alloc when the table grows. DecodeRecord catches that and releases the record.
  Shares()[record] = std::move(hold);
}

// The share of a record (null for none), taken out of the table before the
// record's memory can be used again.
std::unique_ptr<KwBudgetHold> DropShare(const void* record) {
  std::lock_guard<std::mutex> lock(g_sharesMu);
  auto it = Shares().find(record);
  // A record whose decode failed midway has no entry yet, so null is a normal result here.
  if (it == Shares().end()) return nullptr;
  // Moved out rather than destroyed with the entry, so the caller decides when the budget gets its
  // bytes back.
  std::unique_ptr<KwBudgetHold> hold = std::move(it->second);
  Shares().erase(it);
  return hold;
}

// ---------------------------------------------------------------------------
// Releases what the Reader allocated (texts and arrays, element by element).
class Releaser : public NestedWalk<Releaser> {
 public:
  void i32(int32_t&) {}
  void u32(uint32_t&) {}
  void i64(int64_t&) {}
  void u64(uint64_t&) {}
  void text(char*& p) {
    // delete[] accepts null, so absent texts need no test.
    delete[] p;
    p = nullptr;
  }
  template <size_t N>
  void fixedText(char (&)[N]) {}
  template <class C, class T>
  void list(C& count, T*& items) {
    if (items != nullptr) {
      // Elements go first, since their texts and nested lists can be reached only through the
      // array.
      for (C i = 0; i < count; ++i) WalkFields(*this, items[i]);
      delete[] items;
    }
    items = nullptr;
    count = 0;
  }
  void nullAddress(void*&) {}
  void pad(uint32_t&) {}
};

// ---------------------------------------------------------------------------
// The table.

struct Codec {
  // Sort key of the table: Find searches it by halves.
  uint32_t id;
  const char* name;
  // Size of the record in memory, not of its encoding.
  size_t size;
  // These three take untyped pointers, so the message id is the only thing that ties a record to
  // its type.
  CTqError (*encode)(uint32_t, const void*, std::vector<uint8_t>&);
  CTqError (*decode)(uint32_t, const uint8_t*, size_t, void*&);
  void (*release)(void*);
};

CTqError Failure(int32_t code, uint32_t msgId, const char* name, const std::string& why) {
  // Reads for example "Legacy message 0x3c000002 (KWSP_UpdateStatusRsp): no record to encode".
  return CTqError(code, std::string("Legacy message ") + Hex(msgId) + " (" + name + "): " + why);
}

template <class T>
const char* NameOf();

template <class T>
void ReleaseRecord(void* record) {
  // Lets DecodeRecord call this even when the allocation of the record itself failed.
  if (record == nullptr) return;
  T* r = static_cast<T*>(record);
  // Given back once the memory is gone.
  std::unique_ptr<KwBudgetHold> share = DropShare(record);
  Releaser rel;
  WalkFields(rel, *r);
  delete r;
}

template <class T>
CTqError EncodeRecord(uint32_t msgId, const void* record, std::vector<uint8_t>& out) {
  if (record == nullptr) return Failure(kErrBadRecord, msgId, NameOf<T>(), "no record to encode");
  // Every failure path cuts out back to this size, so the caller never sees part of a record
  // appended to earlier contents.
  const size_t before = out.size();
  try {
    Writer w(out);
    // The walk takes references; the writer only reads through them.
    WalkFields(w, *const_cast<T*>(static_cast<const T*>(record)));
    if (w.ok()) return CTqError();
    out.resize(before);
    return Failure(kErrBadRecord, msgId, NameOf<T>(), w.why());
  } catch (const std::bad_alloc&) {
    out.resize(before);
    return Failure(kErrNoMemory, msgId, NameOf<T>(), "out of memory while encoding");
  } catch (const std::length_error&) {
    out.resize(before);
    return Failure(kErrNoMemory, msgId, NameOf<T>(), "encoded record too large");
  }
}

template <class T>
CTqError DecodeRecord(uint32_t msgId, const uint8_t* data, size_t len, void*& record) {
  record = nullptr;
  // A null pointer with length 0 passes, because a record without fields is encoded in no bytes at
  // all.
  if (data == nullptr && len != 0)
    return Failure(kErrBadData, msgId, NameOf<T>(), "no bytes to decode");
  if (len > kMaxMessageSize)
    return Failure(kErrBadData, msgId, NameOf<T>(),
                   "record of " + std::to_string(len) + " bytes above the limit of " +
                       std::to_string(kMaxMessageSize));
  // The heap bytes of the decode are counted, and taken from the message
  // budget, before anything is allocated.
  size_t decoded = 0;
  {
    Reader sizer(data, len, true);
    T scratch{};
    // The record's own allocation is counted first, then the texts and arrays that the walk meets.
    if (sizer.allocating(sizeof(T), 0)) WalkFields(sizer, scratch);
    // Leftover bytes are an error: the sender's layout does not match this record, so the fields
    // already read cannot be relied on.
    if (sizer.ok() && sizer.remaining() != 0)
      sizer.fail(std::to_string(sizer.remaining()) + " bytes left after the last field",
                 sizer.position());
    if (!sizer.ok()) return Failure(kErrBadData, msgId, NameOf<T>(), sizer.why());
    decoded = sizer.decodedBytes();
  }
  std::unique_ptr<KwBudgetHold> hold = kw::MakeUniqueNoThrow<KwBudgetHold>();
  if (!hold) return Failure(kErrNoMemory, msgId, NameOf<T>(), "out of memory while decoding");
  // The bytes have passed their checks by now, so a refused share is reported as lack of memory
  // and not as bad data.
  if (!hold->TakeMessageShare(KwMessageBudget(), decoded, KwMessageShareWaitMs()))
    return Failure(kErrNoMemory, msgId, NameOf<T>(),
                   "no room to decode " + std::to_string(decoded) + " bytes: the host holds " +
                       std::to_string(KwMessageBudget().InUse()) + " bytes of large messages");
  // Declared outside the try block so that the handler can release a half-filled record. It is
  // still null if new T() throws.
  T* r = nullptr;
  try {
    r = new T();
    Reader rd(data, len);
    WalkFields(rd, *r);
    if (rd.ok() && rd.remaining() != 0)
      rd.fail(std::to_string(rd.remaining()) + " bytes left after the last field", rd.position());
    if (!rd.ok()) {
      // The share is still in the local hold at this point, so it goes back when the function
      // returns, after the memory is freed.
      ReleaseRecord<T>(r);
      return Failure(kErrBadData, msgId, NameOf<T>(), rd.why());
    }
  } catch (const std::bad_alloc&) {
    ReleaseRecord<T>(r);
    return Failure(kErrNoMemory, msgId, NameOf<T>(), "out of memory while decoding");
  }
  try {
    // Ties the share to the record's address, from where ReleaseRecord takes it back.
    KeepShare(r, std::move(hold));
  } catch (const std::bad_alloc&) {
    ReleaseRecord<T>(r);
    return Failure(kErrNoMemory, msgId, NameOf<T>(), "out of memory while decoding");
  }
  // Set only on full success; after a failure the caller keeps the null from the top.
  record = r;
  return CTqError();
}

#define KWXDR_RECORD(T)     \
  template <>               \
  const char* NameOf<T>() { \
    return #T;              \
  }
// One line per distinct type. An alias such as KWSP_CacheSyncRsp is the same type, and a second
// specialisation would not compile, so error texts for 0x3c00001c name KWSP_UpdateStatusRsp.
KWXDR_RECORD(KWSP_UpdateStatusRsp)
KWXDR_RECORD(KWSP_LocalSPDataReq)
KWXDR_RECORD(KWSP_AutoUpdateDataRsp)
KWXDR_RECORD(KWSP_AutoUpdateDataReq61)
KWXDR_RECORD(KWSP_UpdateSpaceCheckReq)
KWXDR_RECORD(KWSP_UpdateSpaceCheckRsp)
KWXDR_RECORD(KWSP_GetRemoteCacheInfoReq)
KWXDR_RECORD(KWSP_GetRemoteCacheInfoRsp)
KWXDR_RECORD(KWSP_LocalSPDataRsp)
KWXDR_RECORD(KWSP_UARemoteUpdateReq)
KWXDR_RECORD(KWSP_UARemoteUpdateRsp)
KWXDR_RECORD(KWSP_UAFilexferCompleteReq)
KWXDR_RECORD(KWSP_LocalCachePropReq)
KWXDR_RECORD(KWSP_UpdatePackageCheckReq)
KWXDR_RECORD(KWSP_UpdatePackageCheckRsp)
KWXDR_RECORD(KWSP_CacheSyncReq)
KWXDR_RECORD(kwsFilexferRequest)
KWXDR_RECORD(kwsFilexferRequest80)
#undef KWXDR_RECORD

template <class T>
constexpr Codec Entry(uint32_t id, const char* name) {
  // Naming the three functions here instantiates them for T, which is why the NameOf
  // specialisations must come before the table.
  return Codec{id, name, sizeof(T), &EncodeRecord<T>, &DecodeRecord<T>, &ReleaseRecord<T>};
}

// Message id -> record, in ascending order of id. The names are those of the
// record as the message carries it (a shared record shape keeps its aliases).
const Codec kCodecs[] = {
    Entry<kwsFilexferRequest>(KWS_FILEXFER_REQUEST, "kwsFilexferRequest"),
    Entry<kwsFilexferRequest80>(KWS_FILEXFER_REQUEST80, "kwsFilexferRequest80"),
    Entry<KWSP_UpdateStatusRsp>(KWSP_UPDATESTATUS_RSP, "KWSP_UpdateStatusRsp"),
    Entry<KWSP_LocalSPDataReq>(KWSP_LOCALSPDATA_REQ, "KWSP_LocalSPDataReq"),
    Entry<KWSP_AutoUpdateDataRsp>(KWSP_AUTOUPDATEDATA_RSP, "KWSP_AutoUpdateDataRsp"),
    Entry<KWSP_AutoUpdateDataReq61>(KWSP_AUTOUPDATEDATA_REQ, "KWSP_AutoUpdateDataReq61"),
    Entry<KWSP_UpdateSpaceCheckReq>(KWSP_UPDATESPACECHECK_REQ, "KWSP_UpdateSpaceCheckReq"),
    Entry<KWSP_UpdateSpaceCheckRsp>(KWSP_UPDATESPACECHECK_RSP, "KWSP_UpdateSpaceCheckRsp"),
    Entry<KWSP_GetRemoteCacheInfoReq>(KWSP_GETREMOTECACHEINFO_REQ, "KWSP_GetRemoteCacheInfoReq"),
    Entry<KWSP_GetRemoteCacheInfoRsp>(KWSP_GETREMOTECACHEINFO_RSP, "KWSP_GetRemoteCacheInfoRsp"),
    Entry<KWSP_LocalSPDataRsp>(KWSP_LOCALSPDATA_RSP, "KWSP_LocalSPDataRsp"),
    Entry<KWSP_UARemoteUpdateReq>(KWSP_UAREMOTEUPDATE_REQ, "KWSP_UARemoteUpdateReq"),
    Entry<KWSP_UARemoteUpdateRsp>(KWSP_UAREMOTEUPDATE_RSP, "KWSP_UARemoteUpdateRsp"),
    Entry<KWSP_UAFilexferCompleteReq>(KWSP_UAFILEXFERCOMPLETE_REQ, "KWSP_UAFilexferCompleteReq"),
    Entry<KWSP_UAFilexferCompleteRsp>(KWSP_UAFILEXFERCOMPLETE_RSP, "KWSP_UAFilexferCompleteRsp"),
    Entry<KWSP_LocalCachePropReq>(KWSP_LOCALCACHEPROP_REQ, "KWSP_LocalCachePropReq"),
    Entry<KWSP_LocalCachePropRsp>(KWSP_LOCALCACHEPROP_RSP, "KWSP_LocalCachePropRsp"),
    Entry<KWSP_UpdatePackageCheckReq>(KWSP_UPDATEPACKAGECHECK_REQ, "KWSP_UpdatePackageCheckReq"),
    Entry<KWSP_UpdatePackageCheckRsp>(KWSP_UPDATEPACKAGECHECK_RSP, "KWSP_UpdatePackageCheckRsp"),
    Entry<KWSP_CacheSyncReq>(KWSP_CACHESYNC_REQ, "KWSP_CacheSyncReq"),
    Entry<KWSP_CacheSyncRsp>(KWSP_CACHESYNC_RSP, "KWSP_CacheSyncRsp"),
};

// Binary search, so an entry added out of order could become unfindable. For 0x3c000004 the search
// stops at 0x3c000006, the ids differ and the result is null.
const Codec* Find(uint32_t msgId) {
  auto end = std::end(kCodecs);
  auto it = std::lower_bound(std::begin(kCodecs), end, msgId,
                             [](const Codec& c, uint32_t id) { return c.id < id; });
  return (it != end && it->id == msgId) ? it : nullptr;
}

CTqError Unknown(uint32_t msgId) {
  return CTqError(kErrUnknownMessage, "Unknown legacy message id " + Hex(msgId));
}

}  // namespace

// Appends to out. On any reported error, including an unknown id, out keeps the contents it had.
CTqError Encode(uint32_t msgId, const void* record, std::vector<uint8_t>& out) {
  const Codec* c = Find(msgId);
  if (c == nullptr) return Unknown(msgId);
  return c->encode(msgId, record, out);
}

// On success the caller owns the record and must hand it to Free with the same message id. On
// failure record is null and there is nothing to free.
CTqError Decode(uint32_t msgId, const uint8_t* data, size_t len, void*& record) {
  record = nullptr;
  const Codec* c = Find(msgId);
  if (c == nullptr) return Unknown(msgId);
  return c->decode(msgId, data, len, record);
}

// Takes only records made by Decode, under an id of the same record type, because it deletes every
// text and array they point to. A null record is ignored, and so is an unknown id, which releases
// nothing.
void Free(uint32_t msgId, void* record) {
  if (record == nullptr) return;
  if (const Codec* c = Find(msgId)) c->release(record);
}

bool IsKnown(uint32_t msgId) {
  return Find(msgId) != nullptr;
}

// An unknown id gives "" and not null, so the result can be printed directly.
const char* RecordName(uint32_t msgId) {
  const Codec* c = Find(msgId);
  return c ? c->name : "";
}

// 0 can only mean an unknown id, since even a struct without fields has a size of at least 1 in
// C++.
size_t RecordSize(uint32_t msgId) {
  const Codec* c = Find(msgId);
  return c ? c->size : 0;
}

// Built once from the table on the first call, so the ids come in ascending order and later calls
// return the same vector.
const std::vector<uint32_t>& KnownIds() {
  static const std::vector<uint32_t> ids = [] {
    std::vector<uint32_t> v;
    for (const Codec& c : kCodecs) v.push_back(c.id);
    return v;
  }();
  return ids;
}

}  // namespace kwxdr
