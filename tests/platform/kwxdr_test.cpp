// Legacy binary records: layout, wire codec and data buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/KwClock.h"
#include "platform/KwMemoryBudget.h"
#include "platform/kwsDatabuf.h"
#include "platform/kwsRecordFields.h"
#include "platform/kwsRecords.h"
#include "platform/kwxdr.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Layout: the field list of a record visits every member, in declaration
// order, with nothing skipped (natural alignment between members only).
class LayoutCheck {
 public:
  // The base address must be the start of the record being walked, because the offsets checked
  // later are distances from it. The name is kept as a bare pointer and appears in failure
  // messages.
  LayoutCheck(const void* base, const char* name)
      : m_base(static_cast<const char*>(base)), m_name(name) {}

  // Measures whatever type is passed as a single member. For a char array, F is the array type
  // itself, so it counts as N bytes with the alignment of char.
  template <class F>
  void field(const F& f) {
    at(&f, alignof(F), sizeof(F));
  }
  void i32(int32_t& x) { field(x); }
  void u32(uint32_t& x) { field(x); }
  void i64(int64_t& x) { field(x); }
  void u64(uint64_t& x) { field(x); }
  void text(char*& p) { field(p); }
  template <size_t N>
  void fixedText(char (&a)[N]) {
    field(a);
  }
  template <class C, class T>
  void list(C& count, T*& items) {
    // A list occupies two members of the record, the count and then the pointer. The elements
    // behind the pointer are not visited here, so their types need a layout check of their own.
    field(count);
    field(items);
  }
  void nullAddress(void*& p) { field(p); }
  void pad(uint32_t& x) { field(x); }
  template <class T>
  void inlineRecord(T& r) {
    // A nested record is measured as one block with its own size and alignment. A member missing
    // from the nested field list would not show here, which is why nested types are checked
    // separately.
    field(r);
  }
  template <class T, size_t N>
  void inlineArray(T (&a)[N]) {
    field(a);
  }

  // Closes the walk by rounding the end of the last field up to the record's alignment and
  // comparing that with sizeof. With a last field ending at 20 and an alignment of 8, the expected
  // size is 24.
  void finish(size_t align, size_t size, bool empty) {
    // An empty C++ type still has a size of at least 1, while the formula below would give 0. For
    // such a type the check is that no field was walked.
    if (empty) {
      EXPECT_EQ(m_next, 0u) << m_name;
      return;
    }
    EXPECT_EQ((m_next + align - 1) / align * align, size)
        << m_name << ": members after the last walked field";
  }

 private:
  void at(const void* p, size_t align, size_t size) {
    size_t offset = static_cast<size_t>(static_cast<const char*>(p) - m_base);
    // Rounds the end of the previous field up to the alignment of this one. After a 4-byte field
    // at offset 0, an 8-byte field is expected at (4 + 7) / 8 * 8 = 8.
    size_t expected = (m_next + align - 1) / align * align;
    EXPECT_EQ(offset, expected) << m_name << ": field " << m_index << " is not the next member";
    // Continues from the actual offset, not the expected one, so one misplaced field does not make
    // the fields after it fail as well.
    m_next = offset + size;
    ++m_index;
  }
  const char* m_base;
  const char* m_name;
  size_t m_next = 0;
  int m_index = 0;
};

template <class T>
void CheckLayout(const char* name) {
  // The record's values do not matter here; the walk just needs real members whose addresses can
  // be taken.
  T r{};
  LayoutCheck check(&r, name);
  kwxdr::WalkFields(check, r);
  check.finish(alignof(T), sizeof(T), std::is_empty<T>::value);
}

// ---------------------------------------------------------------------------
// Filling records: every field gets a value that depends on its position,
// so that a swapped or skipped field changes the picture.
enum Variant {
  // The choices "in turn" follow a counter in Filler that runs through the whole record, so what a
  // given field gets depends on the counted fields before it.
  kRich,      // texts set, empty and absent in turn; lists of 0, 1 and 3
  kAllNull,   // everything absent or zero
  kAllEmpty,  // every text empty; every list of one element
  kMany,      // every text set; lists of 5
  kSmall,     // texts set, empty, absent; lists of 0 and 1 (for truncation loops)
};

// The nested records of a visitor that walks into them: an inline record,
// and each element of an inline array, field by field.
template <class Visitor>
class WalksNested {
 public:
  template <class T>
  void inlineRecord(T& r) {
    // Passes the derived visitor on, not this base, so nested fields reach its own handlers and
    // its state, such as a counter or token list, carries on across the nesting.
    kwxdr::WalkFields(self(), r);
  }
  template <class T, size_t N>
  void inlineArray(T (&a)[N]) {
    for (size_t i = 0; i < N; ++i) kwxdr::WalkFields(self(), a[i]);
  }

 private:
  Visitor& self() { return static_cast<Visitor&>(*this); }
};

// Writes deterministic values into a record. One counter, m_n, advances as fields are filled and
// feeds the values, so two calls with the same variant and type produce equal contents. Texts and
// list arrays are allocated with new[] and belong to the record afterwards.
class Filler : public WalksNested<Filler> {
 public:
  explicit Filler(Variant v) : m_v(v) {}

  void i32(int32_t& x) {
    // Odd positions become negative and even ones positive, so both signs are covered: the first
    // counted field gives -7919, the second 209458.
    x = m_v == kAllNull ? 0 : (++m_n % 2 ? -int32_t(m_n * 7919) : int32_t(m_n * 104729));
  }
  // The top bit is set in each non-zero value, so treating the field as signed would change what
  // is read back. The first value is 0x80000001.
  void u32(uint32_t& x) { x = m_v == kAllNull ? 0 : 0x80000000u | ++m_n; }
  void i64(int64_t& x) {
    if (m_v == kAllNull) return void(x = 0);
    ++m_n;
    // Puts the counter into both 32-bit halves, so that losing or swapping a half is noticed. For
    // m_n = 1 the value is -(2^40) - 1.
    x = -(int64_t(m_n) << 40) - m_n;
  }
  void u64(uint64_t& x) {
    if (m_v == kAllNull) return void(x = 0);
    ++m_n;
    x = 0xF000000000000000ull + (uint64_t(m_n) << 20) + m_n;
  }

  // Chooses between an absent text (null pointer), an empty text (one allocated NUL byte) and a
  // filled one. The all-null and all-empty variants leave the counter alone.
  void text(char*& p) {
    std::string s;
    switch (m_v) {
      case kAllNull:
        p = nullptr;
        return;
      case kAllEmpty:
        break;
      case kMany:
        // Markup characters and a two-byte UTF-8 sequence show that text bytes are carried
        // unchanged, without escaping or conversion.
        s = "text " + std::to_string(++m_n) + " <a href=\"x\">&amp;</a> \xc3\xbc";
        break;
      case kRich:
      case kSmall:
        // The remainder selects the case: 1 gives an empty text, 2 a short one, 3 a long one and 0
        // an absent one. At m_n = 3 the rich variant writes 303 letters 'd', the small variant 5.
        switch (++m_n % 4) {
          case 0:
            p = nullptr;
            return;
          case 1:
            break;  // empty
          case 2:
            s = "t" + std::to_string(m_n);
            break;
          default:
            // Varying the length with m_n % 7 gives long texts different remainders modulo 4, and
            // so different amounts of padding on the wire.
            s = std::string(m_v == kRich ? 300 + m_n % 7 : 5, char('a' + m_n % 26));
            break;
        }
        break;
    }
    // Allocates one byte more for the NUL. An empty text therefore still has a non-null pointer,
    // which is what separates it from an absent one.
    p = new char[s.size() + 1];
    std::memcpy(p, s.c_str(), s.size() + 1);
  }

  template <size_t N>
  void fixedText(char (&a)[N]) {
    std::string s;
    // In the all-null and all-empty variants s stays empty. A fixed array has no pointer that
    // could be null, so both variants give the same contents here.
    if (m_v == kMany || m_v == kRich || m_v == kSmall) {
      switch (++m_n % 3) {
        case 0:
          break;
        case 1:
          s = "/opt/kw/file-" + std::to_string(m_n) + ".tar";
          break;
        default:
          // N - 1 characters is the longest text that leaves room for the NUL. The small variant
          // uses 9, which keeps the encoded record short for the tests that decode each prefix of
          // it.
          s = std::string(m_v == kSmall ? 9 : N - 1, char('A' + m_n % 26));
          break;
      }
    }
    // Clearing the whole array first supplies the terminator, since the copy below leaves it out,
    // and zeroes the tail that Flatten later reports on.
    std::memset(a, 0, N);
    std::memcpy(a, s.data(), s.size());
  }

  template <class C, class T>
  void list(C& count, T*& items) {
    C n = 0;
    switch (m_v) {
      case kAllNull:
        n = 0;
        break;
      case kAllEmpty:
        n = 1;
        break;
      case kMany:
        n = 5;
        break;
      case kRich:
        // The remainder after the increment selects the length: 1 gives one element, 2 gives three
        // and 0 gives none. The increment happens in the condition, so the later use of m_n sees
        // the new value.
        n = C(++m_n % 3 == 0 ? 0 : (m_n % 3 == 1 ? 1 : 3));
        break;
      case kSmall:
        n = C(++m_n % 2);
        break;
    }
    count = n;
    // Elements are value-initialized, so a field that the walk leaves untouched, such as padding,
    // starts at zero. An empty list gets a null pointer instead of a zero-length array.
    items = n ? new T[n]() : nullptr;
    // The same filler walks the elements, so the counter runs on and neighbouring elements receive
    // different values.
    for (C i = 0; i < n; ++i) kwxdr::WalkFields(*this, items[i]);
  }
  void nullAddress(void*& p) { p = nullptr; }
  // Padding is left as it was. It is zero because Make and list() both value-initialize what they
  // allocate.
  void pad(uint32_t&) {}

 private:
  Variant m_v;
  uint32_t m_n = 0;
};

// A record as a list of tokens: kind and value of every field, in order.
class Flatten : public WalksNested<Flatten> {
 public:
  // Two records are equal for these tests when their token lists are equal. Comparing memory
  // directly would fail, since the pointers of a decoded copy differ from those of the original.
  std::vector<std::string> tokens;
  void i32(int32_t& x) { tokens.push_back("i32 " + std::to_string(x)); }
  void u32(uint32_t& x) { tokens.push_back("u32 " + std::to_string(x)); }
  void i64(int64_t& x) { tokens.push_back("i64 " + std::to_string(x)); }
  void u64(uint64_t& x) { tokens.push_back("u64 " + std::to_string(x)); }
  // A null pointer and an empty text yield different tokens, so a codec that turned one into the
  // other would fail the comparison.
  void text(char*& p) { tokens.push_back(p ? "text '" + std::string(p) + "'" : "text null"); }
  template <size_t N>
  void fixedText(char (&a)[N]) {
    // The length is bounded by N, so a field without a terminator is read to its end and no
    // further.
    size_t n = strnlen(a, N);
    // The tail runs from the first NUL to the end of the array. Stale bytes after the text are
    // thus reported, although a plain string comparison would overlook them.
    tokens.push_back("fixed '" + std::string(a, n) + "' tail " +
                     (AllZero(a + n, N - n) ? "zero" : "dirty"));
  }
  template <class C, class T>
  void list(C& count, T*& items) {
    // The presence of the array is recorded apart from the count, so a count of 0 with an array
    // differs from a count of 0 without one.
    tokens.push_back("list " + std::to_string(count) + (items ? " array" : " none"));
    // The pointer is tested in the loop condition, so a non-zero count without an array yields the
    // list token alone.
    for (C i = 0; items && i < count; ++i) kwxdr::WalkFields(*this, items[i]);
  }
  void nullAddress(void*& p) { tokens.push_back(p ? "address set" : "address 0"); }
  void pad(uint32_t& x) { tokens.push_back("pad " + std::to_string(x)); }

 private:
  static bool AllZero(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (p[i]) return false;
    return true;
  }
};

// ---------------------------------------------------------------------------
// The records of the family, by message id, as this test knows them.
struct RecordOps {
  // The id and the three functions must belong to the same record type: the functions pass records
  // as untyped pointers, so nothing checks a mismatch.
  uint32_t id;
  const char* name;
  size_t size;
  // Returns a new heap record that the caller must release with kwxdr::Free under the same id;
  // Held does this.
  void* (*make)(Variant);
  std::vector<std::string> (*flatten)(const void*);
  void (*layout)(const char*);
};

template <class T>
void* Make(Variant v) {
  // The parentheses value-initialize the record, which matters for padding that Filler does not
  // write.
  T* r = new T();
  Filler f(v);
  kwxdr::WalkFields(f, *r);
  return r;
}

template <class T>
std::vector<std::string> FlattenRecord(const void* r) {
  Flatten f;
  // The field walk takes its fields by non-const reference because it also serves visitors that
  // write. Flatten just reads, so the record stays unchanged despite the cast.
  kwxdr::WalkFields(f, *const_cast<T*>(static_cast<const T*>(r)));
  return f.tokens;
}

// Builds one table row from an id and a type, so the name, size and functions all derive from the
// same T.
#define RECORD(id, T)                                               \
  RecordOps {                                                       \
    id, #T, sizeof(T), &Make<T>, &FlattenRecord<T>, &CheckLayout<T> \
  }
const std::vector<RecordOps>& Records() {
  // Built on the first call and shared by the tests. The rows must stay in ascending order of id,
  // because the list is compared element by element with kwxdr::KnownIds().
  static const std::vector<RecordOps> records = {
      RECORD(0x09000308u, kwsFilexferRequest),
      RECORD(0x09000702u, kwsFilexferRequest80),
      RECORD(0x3c000002u, KWSP_UpdateStatusRsp),
      RECORD(0x3c000003u, KWSP_LocalSPDataReq),
      RECORD(0x3c000006u, KWSP_AutoUpdateDataRsp),
      RECORD(0x3c000008u, KWSP_AutoUpdateDataReq61),
      RECORD(0x3c000009u, KWSP_UpdateSpaceCheckReq),
      RECORD(0x3c00000au, KWSP_UpdateSpaceCheckRsp),
      RECORD(0x3c000010u, KWSP_GetRemoteCacheInfoReq),
      RECORD(0x3c000011u, KWSP_GetRemoteCacheInfoRsp),
      RECORD(0x3c000012u, KWSP_LocalSPDataRsp),
      RECORD(0x3c000013u, KWSP_UARemoteUpdateReq),
      RECORD(0x3c000014u, KWSP_UARemoteUpdateRsp),
      RECORD(0x3c000015u, KWSP_UAFilexferCompleteReq),
      RECORD(0x3c000016u, KWSP_UAFilexferCompleteRsp),
      RECORD(0x3c000017u, KWSP_LocalCachePropReq),
      RECORD(0x3c000018u, KWSP_LocalCachePropRsp),
      RECORD(0x3c000019u, KWSP_UpdatePackageCheckReq),
      RECORD(0x3c00001au, KWSP_UpdatePackageCheckRsp),
      RECORD(0x3c00001bu, KWSP_CacheSyncReq),
      RECORD(0x3c00001cu, KWSP_CacheSyncRsp),
  };
  return records;
}
#undef RECORD

std::string Hex(uint32_t id) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", id);
  return b;
}

// Owns a record for the length of a test.
class Held {
 public:
  Held(uint32_t id, void* r) : m_id(id), m_r(r) {}
  // Frees by message id, so the id must be the one the record was made or decoded under. Copying
  // is disabled because two holders would free the same record twice.
  ~Held() { kwxdr::Free(m_id, m_r); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  void* get() const { return m_r; }

 private:
  uint32_t m_id;
  void* m_r;
};

// Uses EXPECT, not ASSERT, because the fatal GoogleTest macros can't be used in a function that
// returns a value. After a failure the caller still receives whatever is in the output.
Bytes EncodeOk(uint32_t id, const void* r) {
  Bytes out;
  CTqError err = kwxdr::Encode(id, r, out);
  EXPECT_FALSE(err.IsError()) << Hex(id) << ": " << err.AsString();
  return out;
}

// Decodes from an exact-size heap copy, so that any read past the end is an
// AddressSanitizer error.
CTqError DecodeCopy(uint32_t id, const Bytes& bytes, size_t len, void*& record) {
  // A zero length still allocates one byte, but the decoder is then given a null pointer. The
  // truncation test therefore covers null input with length 0 too.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[len ? len : 1]);
  if (len) std::memcpy(copy.get(), bytes.data(), len);
  return kwxdr::Decode(id, len ? copy.get() : nullptr, len, record);
}

// Overwrites four existing bytes, most significant first. The buffer must already reach at + 4;
// the two-argument overload further down appends instead.
void Put32(Bytes& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 24);
  b[at + 1] = uint8_t(v >> 16);
  b[at + 2] = uint8_t(v >> 8);
  b[at + 3] = uint8_t(v);
}

// Checks the whole contract of a refusal: an error is returned, its code is kErrBadData, and the
// caller's record pointer has been set to null.
void ExpectRefused(uint32_t id, const Bytes& bytes, const std::string& what) {
  // Starts from a non-null marker so that the null check below proves the decoder wrote the
  // pointer itself.
  void* record = reinterpret_cast<void*>(1);
  CTqError err = DecodeCopy(id, bytes, bytes.size(), record);
  EXPECT_TRUE(err.IsError()) << what;
  EXPECT_EQ(err.GetErrorCode(), kwxdr::kErrBadData) << what << ": " << err.AsString();
  EXPECT_EQ(record, nullptr) << what;
  // The marker is not a real address and must not be freed. Any other value came from the decoder
  // and is released even when the checks above failed.
  if (record != reinterpret_cast<void*>(1)) kwxdr::Free(id, record);
}

// ---------------------------------------------------------------------------

TEST(KwsRecords, TableCoversEveryLegacyRecord) {
  std::vector<uint32_t> ids;
  for (const RecordOps& r : Records()) ids.push_back(r.id);
  // Comparing whole vectors catches a missing id, an additional one and a wrong order alike.
  EXPECT_EQ(kwxdr::KnownIds(), ids);  // ascending and complete
  for (const RecordOps& r : Records()) {
    EXPECT_TRUE(kwxdr::IsKnown(r.id)) << Hex(r.id);
    EXPECT_STREQ(kwxdr::RecordName(r.id), r.name) << Hex(r.id);
    EXPECT_EQ(kwxdr::RecordSize(r.id), r.size) << Hex(r.id);
    EXPECT_LE(r.size, 65489u) << r.name << " must fit the legacy send area";
  }
}

TEST(KwsRecords, FieldListsWalkEveryMemberInOrder) {
  for (const RecordOps& r : Records()) r.layout(r.name);
  // These types occur inside other records or as list elements, where LayoutCheck sees them as one
  // block or not at all, so their own members are walked here.
  CheckLayout<KWSP_PatchInfo>("KWSP_PatchInfo");
  CheckLayout<KWSP_UpdateName>("KWSP_UpdateName");
  CheckLayout<KWSP_INIInfoForPatch>("KWSP_INIInfoForPatch");
  CheckLayout<KWSP_UpdatesForOS>("KWSP_UpdatesForOS");
  CheckLayout<KWSP_UpdatesForVersion>("KWSP_UpdatesForVersion");
  CheckLayout<KWSP_UpdatesAtCache>("KWSP_UpdatesAtCache");
  CheckLayout<KWSP_PlatformPatchInfo>("KWSP_PlatformPatchInfo");
  CheckLayout<KWSP_PackageInfo>("KWSP_PackageInfo");
}

TEST(KwsRecords, ElementsStartEmpty) {
  // Declared without braces on purpose for this check: the expected zeros and nulls must come from
  // the type itself, not from value-initialization by the caller.
  KWSP_PatchInfo p;
  EXPECT_EQ(p.updateType, 0);
  EXPECT_EQ(p.updateName, nullptr);
  KWSP_INIInfoForPatch ini;
  EXPECT_EQ(ini.name, nullptr);
  EXPECT_EQ(ini.aliasName, nullptr);
  EXPECT_EQ(ini.spaceNeeded, 0);
  EXPECT_EQ(ini.isSPUpdate, 0);
  KWSP_UpdateName n;
  EXPECT_EQ(n.name, nullptr);
}

// Whether a record carries no texts, no entries and zero numbers.
::testing::AssertionResult CarriesNothing(const KWSP_AutoUpdateDataReq61& r) {
  // The texts are compared with null, so an empty but present text counts as content.
  for (const char* text : {r.updateLocation, r.clientInterfaceName, r.mhInterfaceName, r.spName,
                           r.carriedText1, r.carriedText2})
    if (text != nullptr) return ::testing::AssertionFailure() << "a text is set";
  if (r.numPatches != 0 || r.patches != nullptr)
    return ::testing::AssertionFailure() << "entries are set";
  const int32_t numbers[] = {r.locationType, r.carriedInt1, r.jobId, r.carriedInt2,
                             r.operationType};
  for (int32_t n : numbers)
    if (n != 0) return ::testing::AssertionFailure() << "a number is " << n;
  return ::testing::AssertionSuccess();
}

// An auto-update request built new, in storage that held other bytes, and
// sent without filling any field carries no texts, no entries and operation
// type 0.
TEST(KwsRecords, NewAutoUpdateRequestIsEmptyOnTheWire) {
  alignas(KWSP_AutoUpdateDataReq61) unsigned char storage[sizeof(KWSP_AutoUpdateDataReq61)];
  // Fills the storage with a non-zero pattern, so a member that the type leaves uninitialized is
  // not zero by chance.
  std::memset(storage, 0xA5, sizeof(storage));
  // Without parentheses or braces after the type, new does not zero the object first; clean fields
  // have to come from the type's own initialization.
  auto* fresh = new (storage) KWSP_AutoUpdateDataReq61;
  // Fatal on failure, because encoding would otherwise follow pointers made of leftover bytes.
  ASSERT_TRUE(CarriesNothing(*fresh));
  Bytes bytes = EncodeOk(KWSP_AUTOUPDATEDATA_REQ, fresh);
  // An object built by placement new in a local array needs its destructor called explicitly; the
  // storage itself goes away with the scope.
  fresh->~KWSP_AutoUpdateDataReq61();
  void* decoded = nullptr;
  CTqError err = DecodeCopy(KWSP_AUTOUPDATEDATA_REQ, bytes, bytes.size(), decoded);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  Held held(KWSP_AUTOUPDATEDATA_REQ, decoded);
  EXPECT_TRUE(CarriesNothing(*static_cast<const KWSP_AutoUpdateDataReq61*>(decoded)));
}

TEST(KwxdrCodec, EveryRecordRoundTrips) {
  for (const RecordOps& r : Records()) {
    // The small variant is left out here; the truncation test uses it.
    for (Variant v : {kRich, kAllNull, kAllEmpty, kMany}) {
      SCOPED_TRACE(std::string(r.name) + " variant " + std::to_string(v));
      Held original(r.id, r.make(v));
      Bytes bytes = EncodeOk(r.id, original.get());
      void* decoded = nullptr;
      CTqError err = DecodeCopy(r.id, bytes, bytes.size(), decoded);
      ASSERT_FALSE(err.IsError()) << err.AsString();
      // Takes ownership after the success check, so a failed decode never reaches Held.
      Held back(r.id, decoded);
      EXPECT_EQ(r.flatten(back.get()), r.flatten(original.get()));
      // Encoding the decoded copy must reproduce the same bytes, so lengths, padding and absent
      // markers have a single form on the wire.
      EXPECT_EQ(EncodeOk(r.id, back.get()), bytes) << "encoding is not canonical";
    }
  }
}

TEST(KwxdrCodec, RoundTripKeepsAbsentAndEmptyTextsApart) {
  KWSP_UpdateStatusRsp absent{nullptr, 7};
  char empty[] = "";
  KWSP_UpdateStatusRsp emptyText{empty, 7};
  Bytes a = EncodeOk(KWSP_UPDATESTATUS_RSP, &absent);
  Bytes e = EncodeOk(KWSP_UPDATESTATUS_RSP, &emptyText);
  // The difference is in the first word: an absent text is sent as 0xffffffff, an empty one as
  // length 0. The status word, 7, is the same in both.
  EXPECT_NE(a, e);
  void* r = nullptr;
  ASSERT_FALSE(DecodeCopy(KWSP_UPDATESTATUS_RSP, e, e.size(), r).IsError());
  Held h(KWSP_UPDATESTATUS_RSP, r);
  ASSERT_NE(static_cast<KWSP_UpdateStatusRsp*>(r)->message, nullptr);
  EXPECT_STREQ(static_cast<KWSP_UpdateStatusRsp*>(r)->message, "");
}

TEST(KwxdrCodec, NetworkByteOrderOfTheSpaceCheckRequest) {
  char dir[] = "/opt/kw";
  KWSP_UpdateSpaceCheckReq req{dir, 0x0102030405060708ull, -2};
  // The text has 7 bytes, so one zero byte pads it to a multiple of 4. That gives 4 + 8 bytes for
  // the text, 8 for the space and 4 for the flag, 24 in all, with no alignment gap before the
  // 64-bit number.
  const Bytes expected = {
      0x00, 0x00, 0x00, 0x07, '/',  'o',  'p',  't',  '/', 'k', 'w', 0x00,  // text + padding
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,                       // required space
      0xff, 0xff, 0xff, 0xfe,                                               // flag
  };
  EXPECT_EQ(EncodeOk(KWSP_UPDATESPACECHECK_REQ, &req), expected);

  void* r = nullptr;
  ASSERT_FALSE(DecodeCopy(KWSP_UPDATESPACECHECK_REQ, expected, expected.size(), r).IsError());
  Held h(KWSP_UPDATESPACECHECK_REQ, r);
  auto* back = static_cast<KWSP_UpdateSpaceCheckReq*>(r);
  EXPECT_STREQ(back->destDir, "/opt/kw");
  EXPECT_EQ(back->requiredSpace, 0x0102030405060708ull);
  EXPECT_EQ(back->flag, -2);
}

TEST(KwxdrCodec, NetworkByteOrderOfThePackageCheckReply) {
  char id12[] = "12";
  char empty[] = "";
  KWSP_PackageInfo pkgs[2];
  pkgs[0].packageId = id12;
  pkgs[1].packageId = empty;
  KWSP_UpdatePackageCheckRsp rsp{1, nullptr, 2, pkgs};
  // The count is followed directly by the elements. The array pointer itself has no place on the
  // wire, and the empty text of the second package is just a zero length word without padding.
  const Bytes expected = {
      0x00, 0x00, 0x00, 0x01,                        // status
      0xff, 0xff, 0xff, 0xff,                        // no message
      0x00, 0x00, 0x00, 0x02,                        // count
      0x00, 0x00, 0x00, 0x02, '1', '2', 0x00, 0x00,  // "12"
      0x00, 0x00, 0x00, 0x00,                        // ""
  };
  EXPECT_EQ(EncodeOk(KWSP_UPDATEPACKAGECHECK_RSP, &rsp), expected);
}

TEST(KwxdrCodec, EveryTruncationIsRefused) {
  for (const RecordOps& r : Records()) {
    SCOPED_TRACE(r.name);
    // The small variant keeps the encoding short, since the loop below decodes each proper prefix
    // and the work grows with the square of the length.
    Held original(r.id, r.make(kSmall));
    Bytes bytes = EncodeOk(r.id, original.get());
    for (size_t len = 0; len < bytes.size(); ++len) {
      void* record = reinterpret_cast<void*>(1);
      CTqError err = DecodeCopy(r.id, bytes, len, record);
      ASSERT_TRUE(err.IsError()) << "length " << len << " of " << bytes.size();
      EXPECT_EQ(err.GetErrorCode(), kwxdr::kErrBadData);
      EXPECT_EQ(record, nullptr);
    }
  }
}

TEST(KwxdrCodec, BytesAfterTheLastFieldAreRefused) {
  for (const RecordOps& r : Records()) {
    Held original(r.id, r.make(kRich));
    Bytes bytes = EncodeOk(r.id, original.get());
    // One extra byte leaves an incomplete word; four form a complete zero word that could pass for
    // another field. Both must be refused.
    for (size_t extra : {1, 4}) {
      Bytes longer = bytes;
      longer.resize(bytes.size() + extra, 0);
      ExpectRefused(r.id, longer, std::string(r.name) + " + " + std::to_string(extra));
    }
  }
}

TEST(KwxdrCodec, OversizedCountsAndTextsAreRefused) {
  // Package-check reply: status, message (absent), count, then the packages.
  KWSP_UpdatePackageCheckRsp rsp{0, nullptr, 0, nullptr};
  const Bytes base = EncodeOk(KWSP_UPDATEPACKAGECHECK_RSP, &rsp);  // 12 bytes, count at 8
  struct Case {
    uint32_t count;
    size_t payload;  // bytes after the count
    const char* what;
  };
  // A package takes at least 4 bytes, its length word, so 64 bytes can hold 16 at most and a count
  // of 1000 is impossible. In the last case the 4 zero bytes are one complete empty text, and the
  // second element has nothing left.
  const Case cases[] = {
      {kwxdr::kMaxListCount + 1, 0, "count above the limit"},
      {0xffffffffu, 0, "count of all ones"},
      {0x80000000u, 0, "count with the top bit set"},
      {1000, 64, "count larger than the bytes that remain"},
      {2, 4, "second element missing"},
  };
  for (const Case& c : cases) {
    Bytes b = base;
    Put32(b, 8, c.count);
    b.resize(b.size() + c.payload, 0);
    ExpectRefused(KWSP_UPDATEPACKAGECHECK_RSP, b, c.what);
  }

  // A list count inside the inventory of the cache-information reply.
  KWSP_GetRemoteCacheInfoRsp inv{};
  Bytes bi = EncodeOk(KWSP_GETREMOTECACHEINFO_RSP, &inv);
  // status(4) + absent text(4) + relId(4) + osId(4) + spVersion(4) + spIntact(4) = first list count
  // at 24
  Put32(bi, 24, 0x7fffffffu);
  ExpectRefused(KWSP_GETREMOTECACHEINFO_RSP, bi, "inventory count");

  // Texts: status reply = text, status.
  const Bytes okText = {0, 0, 0, 2, 'o', 'k', 0, 0, 0, 0, 0, 1};
  // The valid form is decoded first, so the refusals below can be put down to the bytes changed in
  // each case.
  void* r = nullptr;
  ASSERT_FALSE(DecodeCopy(KWSP_UPDATESTATUS_RSP, okText, okText.size(), r).IsError());
  kwxdr::Free(KWSP_UPDATESTATUS_RSP, r);
  struct TextCase {
    Bytes bytes;
    const char* what;
  };
  // Each entry alters the valid 12-byte message above. In the third, 9 bytes are claimed while 8
  // remain after the length word; in the last, the text is intact but a padding byte is 7 instead
  // of 0.
  const TextCase texts[] = {
      {{0xff, 0xff, 0xff, 0xfe, 'o', 'k', 0, 0, 0, 0, 0, 1}, "length just below the absent marker"},
      {{0x00, 0x10, 0x00, 0x01, 'o', 'k', 0, 0, 0, 0, 0, 1}, "length above the text limit"},
      {{0, 0, 0, 9, 'o', 'k', 0, 0, 0, 0, 0, 1}, "length beyond the bytes"},
      {{0, 0, 0, 2, 'o', 0, 0, 0, 0, 0, 0, 1}, "NUL inside a text"},
      {{0, 0, 0, 2, 'o', 'k', 0, 7, 0, 0, 0, 1}, "non-zero padding"},
  };
  for (const TextCase& t : texts) ExpectRefused(KWSP_UPDATESTATUS_RSP, t.bytes, t.what);
}

TEST(KwxdrCodec, FixedTextsAreBounded) {
  kwsFilexferRequest req{};
  std::strcpy(req.fileName, "a.bin");
  Bytes b = EncodeOk(KWS_FILEXFER_REQUEST, &req);
  // The file name's length word is the first word.
  Bytes absent = b;
  // The absent marker is valid for a text held by pointer, but a char array inside the record
  // cannot represent a missing text.
  Put32(absent, 0, 0xffffffffu);
  ExpectRefused(KWS_FILEXFER_REQUEST, absent, "absent fixed text");

  // 1024 bytes do not fit a 1024-byte field with its NUL; 1023 do.
  kwsFilexferRequest full{};
  // Writes 1023 characters and leaves the last byte at the zero set by the braces, so this is the
  // longest text the field can hold.
  std::memset(full.destDir, 'd', sizeof full.destDir - 1);
  Bytes fb = EncodeOk(KWS_FILEXFER_REQUEST, &full);
  // fileName "" (4 bytes), then destDir's length word at 4.
  Bytes over(fb.begin(), fb.begin() + 8);
  // Raises the length from 1023 to 1024. The text then fills whole words and needs no padding.
  Put32(over, 4, 1024);
  over.insert(over.end(), 1024, 'd');
  // In the valid encoding the 1023 characters and one padding byte take 1024 bytes after the
  // length word, so the remaining fields start at 8 + 1024.
  over.insert(over.end(), fb.begin() + 8 + 1024, fb.end());
  ExpectRefused(KWS_FILEXFER_REQUEST, over, "1024-byte text in a 1024-byte field");

  // An unterminated field cannot be sent.
  std::memset(full.userName, 'u', sizeof full.userName);
  // A known byte in the output shows whether a refused encoding clears or extends it.
  Bytes out = {0xaa};
  CTqError err = kwxdr::Encode(KWS_FILEXFER_REQUEST, &full, out);
  EXPECT_EQ(err.GetErrorCode(), kwxdr::kErrBadRecord) << err.AsString();
  EXPECT_EQ(out, Bytes{0xaa}) << "a refused encoding leaves the output as it was";
}

TEST(KwxdrCodec, RecordsThatCannotBeSentAreRefused) {
  Bytes out;
  // A count of 3 without an array would leave the encoder nothing to read the elements from.
  KWSP_UpdatePackageCheckRsp noArray{0, nullptr, 3, nullptr};
  EXPECT_EQ(kwxdr::Encode(KWSP_UPDATEPACKAGECHECK_RSP, &noArray, out).GetErrorCode(),
            kwxdr::kErrBadRecord);

  KWSP_GetRemoteCacheInfoRsp negative{};
  // The bad count sits two levels down, in the second version block of the nested inventory, so
  // the refusal has to come back up from a nested walk.
  negative.updatesAtCache.updatesForVersion[1].needOSCount = -1;
  EXPECT_EQ(kwxdr::Encode(KWSP_GETREMOTECACHEINFO_RSP, &negative, out).GetErrorCode(),
            kwxdr::kErrBadRecord);

  KWSP_LocalSPDataRsp secondArray{};
  int dummy = 0;
  secondArray.secondArray = &dummy;
  EXPECT_EQ(kwxdr::Encode(KWSP_LOCALSPDATA_RSP, &secondArray, out).GetErrorCode(),
            kwxdr::kErrBadRecord);

  std::string huge(kwxdr::kMaxTextLength + 1, 'x');
  // The text is one byte over the limit. Its std::string ends in a NUL, so it can be passed as a C
  // string.
  KWSP_UpdateStatusRsp longText{&huge[0], 0};
  EXPECT_EQ(kwxdr::Encode(KWSP_UPDATESTATUS_RSP, &longText, out).GetErrorCode(),
            kwxdr::kErrBadRecord);

  EXPECT_EQ(kwxdr::Encode(KWSP_UPDATESTATUS_RSP, nullptr, out).GetErrorCode(),
            kwxdr::kErrBadRecord);
  // The same output served all the refused calls above, so it is still empty only if none of them
  // left partial bytes behind.
  EXPECT_TRUE(out.empty());
}

TEST(KwxdrCodec, UnknownIdsAreRefused) {
  KWSP_UpdateStatusRsp rec{nullptr, 0};
  const Bytes bytes = EncodeOk(KWSP_UPDATESTATUS_RSP, &rec);
  // Several of these sit next to known ids or in gaps between them, such as 0x3c000004 and
  // 0x3c00001d, so a check by range alone would fail.
  for (uint32_t id : {0u, 0x3c000000u, 0x3c000004u, 0x3c00000bu, 0x3c00001du, 0x09000102u,
                      0x09000309u, 0xffffffffu}) {
    EXPECT_FALSE(kwxdr::IsKnown(id)) << Hex(id);
    Bytes out;
    CTqError e = kwxdr::Encode(id, &rec, out);
    EXPECT_EQ(e.GetErrorCode(), kwxdr::kErrUnknownMessage) << Hex(id);
    EXPECT_NE(e.AsString().find(Hex(id)), std::string::npos) << e.AsString();
    EXPECT_TRUE(out.empty());
    void* r = reinterpret_cast<void*>(1);
    // The bytes are a valid status reply, so the id alone is the reason for the refusal.
    EXPECT_EQ(kwxdr::Decode(id, bytes.data(), bytes.size(), r).GetErrorCode(),
              kwxdr::kErrUnknownMessage);
    EXPECT_EQ(r, nullptr);
    EXPECT_STREQ(kwxdr::RecordName(id), "");
    EXPECT_EQ(kwxdr::RecordSize(id), 0u);
  }
}

TEST(KwxdrCodec, ErrorsNameTheMessageAndThePlace) {
  // The text takes 4 bytes of length, 2 characters and 2 of padding, so the status word starts at
  // byte 8, where 2 of its 4 bytes are present.
  const Bytes b = {0, 0, 0, 2, 'o', 'k', 0, 0, 0, 0};
  void* r = nullptr;
  CTqError e = DecodeCopy(KWSP_UPDATESTATUS_RSP, b, b.size(), r);
  ASSERT_TRUE(e.IsError());
  EXPECT_NE(e.AsString().find("0x3c000002"), std::string::npos) << e.AsString();
  EXPECT_NE(e.AsString().find("truncated"), std::string::npos) << e.AsString();
  EXPECT_NE(e.AsString().find("byte 8"), std::string::npos) << e.AsString();
}

// ---------------------------------------------------------------------------
// What a decoded record may cost.

void Put32(Bytes& b, uint32_t v) {
  // Appends the value in network byte order: the shifts 24, 16, 8 and 0 emit the most significant
  // byte first.
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

// The bytes of an update summary (0x3c000012) with `count` entries whose two
// texts are empty: 8 bytes an entry on the wire, a 16-byte element and two
// one-byte texts once decoded.
Bytes SummaryOfEmptyEntries(uint32_t count) {
  Bytes b;
  for (int i = 0; i < 4; ++i) Put32(b, 0);            // job id, status, reserved, number
  for (int i = 0; i < 3; ++i) Put32(b, 0xffffffffu);  // three absent texts
  // The words before the entries, this count included, take 32 bytes and the words after them 12,
  // so a message has 44 + 8 * count bytes.
  Put32(b, count);
  for (uint32_t i = 0; i < count; ++i) {
    Put32(b, 0);
    Put32(b, 0);
  }
  Put32(b, 0);  // reserved (64 bits)
  Put32(b, 0);
  Put32(b, 0);  // the address that is always 0
  return b;
}

// The bytes of an auto-update request (0x3c000008) with `count` updates named
// by texts of nameLength bytes.
Bytes AutoUpdateWithNames(uint32_t count, size_t nameLength) {
  Bytes b;
  for (int i = 0; i < 6; ++i) Put32(b, 0xffffffffu);  // six absent texts
  Put32(b, 1);                                        // location type
  Put32(b, count);
  // Rounds the name length up to a multiple of 4: 100 stays 100, while 101 becomes 104 and gets 3
  // padding bytes.
  const size_t padded = (nameLength + 3) & ~size_t(3);
  for (uint32_t i = 0; i < count; ++i) {
    Put32(b, 2);  // update type
    Put32(b, static_cast<uint32_t>(nameLength));
    b.insert(b.end(), nameLength, 'u');
    b.insert(b.end(), padded - nameLength, 0);
  }
  for (int i = 0; i < 4; ++i) Put32(b, 0);  // three integers and the job id
  return b;
}

TEST(KwxdrBudget, ARecordThatWouldTakeMoreThanItsBoundIsRefused) {
  // A million entries of empty texts: 8 MB on the wire, but a 16 MB array
  // and two million allocations of one byte (32 bytes of heap each) once
  // decoded, more than the 64 MiB one record may take.
  const Bytes bomb = SummaryOfEmptyEntries(1000000);
  // Confirms that the message passes the wire size limit, so the refusal below comes from its
  // decoded size.
  ASSERT_LT(bomb.size(), kwxdr::kMaxMessageSize);
  KwMemoryBudget& budget = KwMessageBudget();
  // The budget is shared by the process, so the test compares with the level found at the start
  // and does not assume zero.
  const size_t before = budget.InUse();
  void* record = reinterpret_cast<void*>(1);
  CTqError e = kwxdr::Decode(KWSP_LOCALSPDATA_RSP, bomb.data(), bomb.size(), record);
  EXPECT_TRUE(e.IsError());
  EXPECT_EQ(record, nullptr);
  // 67108864 is 64 * 1024 * 1024. Matching the text tells this refusal from others that also
  // return an error and a null record.
  EXPECT_NE(e.AsString().find("decoded record larger than the limit of 67108864 bytes"),
            std::string::npos)
      << e.AsString();
  // What the decoder had reserved before giving up must be returned in full.
  EXPECT_EQ(budget.InUse(), before);

  // A tenth of it decodes.
  const Bytes fine = SummaryOfEmptyEntries(100000);
  record = nullptr;
  e = kwxdr::Decode(KWSP_LOCALSPDATA_RSP, fine.data(), fine.size(), record);
  ASSERT_FALSE(e.IsError()) << e.AsString();
  EXPECT_EQ(static_cast<KWSP_LocalSPDataRsp*>(record)->count, 100000u);
  kwxdr::Free(KWSP_LOCALSPDATA_RSP, record);
  EXPECT_EQ(budget.InUse(), before);
}

TEST(KwxdrBudget, ADecodedRecordHoldsItsShareOfTheMessageBudgetUntilItIsFreed) {
  // 20,000 names of 100 bytes: at least their texts and the array of
  // 16-byte elements stay on the heap while the record lives.
  const size_t count = 20000;
  const Bytes bytes = AutoUpdateWithNames(count, 100);
  // A lower bound: 20,000 * 101 bytes of text with their NULs plus 20,000 * 16 bytes of elements,
  // 2,340,000 in all. Heap overhead may add to it, hence the comparison with GE.
  const size_t atLeast = count * (100 + 1) + count * 16;
  KwMemoryBudget& budget = KwMessageBudget();
  const size_t before = budget.InUse();

  void* record = nullptr;
  CTqError e = kwxdr::Decode(KWSP_AUTOUPDATEDATA_REQ, bytes.data(), bytes.size(), record);
  ASSERT_FALSE(e.IsError()) << e.AsString();
  EXPECT_GE(budget.InUse(), before + atLeast);
  kwxdr::Free(KWSP_AUTOUPDATEDATA_REQ, record);
  EXPECT_EQ(budget.InUse(), before);

  // The same through a received-message buffer, released by every way out.
  {
    kwsDatabuf_v2 buffer;
    ASSERT_FALSE(buffer.decode(KWSP_AUTOUPDATEDATA_REQ, bytes.data(), bytes.size()).IsError());
    EXPECT_GE(budget.InUse(), before + atLeast);
    // An explicit release returns the share at once. The second decode below is left in place, so
    // that the end of the scope has to return it.
    buffer.freeRecord();
    EXPECT_EQ(budget.InUse(), before);
    ASSERT_FALSE(buffer.decode(KWSP_AUTOUPDATEDATA_REQ, bytes.data(), bytes.size()).IsError());
    EXPECT_GE(budget.InUse(), before + atLeast);
  }
  EXPECT_EQ(budget.InUse(), before);
}

TEST(KwxdrBudget, WhileTheBudgetIsSpentALargeRecordIsRefusedAndASmallOneStillDecodes) {
  // The clock scale is global to the process, so the old value is kept and put back at the end for
  // the tests that follow.
  const double oldScale = kwclock::Scale();
  kwclock::SetScale(0.001);  // the wait for room: a minute of host time
  KwMemoryBudget& budget = KwMessageBudget();
  KwBudgetHold everything;
  // Takes all that is left of the budget, so any further demand on it has to wait or be refused.
  ASSERT_TRUE(everything.Take(budget, budget.Total() - budget.InUse(), 0));

  const Bytes large = AutoUpdateWithNames(20000, 100);  // about 3 MB decoded
  void* record = nullptr;
  CTqError e = kwxdr::Decode(KWSP_AUTOUPDATEDATA_REQ, large.data(), large.size(), record);
  // The code is kErrNoMemory, not kErrBadData: the bytes are valid, and the same message decodes
  // further down once the budget is free.
  EXPECT_EQ(e.GetErrorCode(), kwxdr::kErrNoMemory) << e.AsString();
  EXPECT_NE(e.AsString().find("no room to decode"), std::string::npos) << e.AsString();
  EXPECT_EQ(record, nullptr);

  // A short answer is never stuck behind the messages held.
  const Bytes small = AutoUpdateWithNames(10, 20);
  // This message has 328 bytes on the wire, and the whole budget is still held while it decodes.
  e = kwxdr::Decode(KWSP_AUTOUPDATEDATA_REQ, small.data(), small.size(), record);
  EXPECT_FALSE(e.IsError()) << e.AsString();
  kwxdr::Free(KWSP_AUTOUPDATEDATA_REQ, record);

  everything.Release();
  e = kwxdr::Decode(KWSP_AUTOUPDATEDATA_REQ, large.data(), large.size(), record);
  EXPECT_FALSE(e.IsError()) << e.AsString();
  kwxdr::Free(KWSP_AUTOUPDATEDATA_REQ, record);
  kwclock::SetScale(oldScale);
}

// ---------------------------------------------------------------------------

TEST(KwsDatabuf, SendAreaCarriesTheRecordTheLibraryFills) {
  std::unique_ptr<char[]> area(new char[65489]);
  // A non-zero pattern makes the effect of zeroData() visible in the loop below.
  std::memset(area.get(), 0x5a, 65489);
  kwsDatabuf_v2 send;
  EXPECT_EQ(send.getDataBuffer(), nullptr);
  send.setExternalBuffer(area.get(), 65489);
  send.zeroData();
  EXPECT_EQ(send.getDataBuffer(), area.get());
  EXPECT_EQ(send.getDataLength(), 65489u);
  for (size_t i = 0; i < 65489; ++i) ASSERT_EQ(area[i], 0) << i;

  // The record is written in place at the start of the area. The flag is not set here and keeps
  // the zero left by zeroData().
  auto* req = static_cast<KWSP_UpdateSpaceCheckReq*>(send.getDataBuffer());
  char dir[] = "/var/kw";
  req->destDir = dir;
  req->requiredSpace = 4096;
  Bytes wire;
  ASSERT_FALSE(send.encode(KWSP_UPDATESPACECHECK_REQ, wire).IsError());

  kwsDatabuf_v2 receive;
  ASSERT_FALSE(receive.decode(KWSP_UPDATESPACECHECK_REQ, wire.data(), wire.size()).IsError());
  ASSERT_TRUE(receive.hasRecord());
  EXPECT_EQ(receive.getRecordMsgId(), uint32_t(KWSP_UPDATESPACECHECK_REQ));
  // While a decoded record is held, the reported length is the size of that record; for an
  // external buffer it was the size of the area.
  EXPECT_EQ(receive.getDataLength(), sizeof(KWSP_UpdateSpaceCheckReq));
  auto* got = static_cast<KWSP_UpdateSpaceCheckReq*>(receive.getDataBuffer());
  EXPECT_STREQ(got->destDir, "/var/kw");
  // The decoded text must be a copy of its own, since the sender's array may be gone by the time
  // the record is read.
  EXPECT_NE(got->destDir, dir);
  EXPECT_EQ(got->requiredSpace, 4096u);
  receive.freeRecord();
  EXPECT_FALSE(receive.hasRecord());
  // No external buffer was bound to this object, so nothing remains to fall back on once the
  // record is freed.
  EXPECT_EQ(receive.getDataBuffer(), nullptr);
}

TEST(KwsDatabuf, ReceivedRecordsAreReleasedByEveryWayOut) {
  Held filled(KWSP_UPDATEPACKAGECHECK_RSP, Make<KWSP_UpdatePackageCheckRsp>(kMany));
  Bytes wire = EncodeOk(KWSP_UPDATEPACKAGECHECK_RSP, filled.get());
  // Too small to matter as storage: the decoded record lives on the heap, and the area serves for
  // checking which pointer the buffer returns.
  char area[64];
  // Destruction, a second receive, zeroData and setExternalBuffer each
  // release the held record (AddressSanitizer reports any leak).
  {
    kwsDatabuf_v2 b;
    ASSERT_FALSE(b.decode(KWSP_UPDATEPACKAGECHECK_RSP, wire.data(), wire.size()).IsError());
    ASSERT_FALSE(b.decode(KWSP_UPDATEPACKAGECHECK_RSP, wire.data(), wire.size()).IsError());
  }
  {
    kwsDatabuf_v2 b;
    b.setExternalBuffer(area, sizeof area);
    ASSERT_FALSE(b.decode(KWSP_UPDATEPACKAGECHECK_RSP, wire.data(), wire.size()).IsError());
    // A decoded record takes precedence over the bound area.
    EXPECT_NE(b.getDataBuffer(), static_cast<void*>(area));
    // Drops the record and makes the earlier area current again; the binding survived the decode.
    b.zeroData();
    EXPECT_FALSE(b.hasRecord());
    EXPECT_EQ(b.getDataBuffer(), static_cast<void*>(area));
    ASSERT_FALSE(b.decode(KWSP_UPDATEPACKAGECHECK_RSP, wire.data(), wire.size()).IsError());
    // Binding the same area a second time must still release the record.
    b.setExternalBuffer(area, sizeof area);
    EXPECT_FALSE(b.hasRecord());
  }
  {
    kwsDatabuf_v2 b;
    ASSERT_FALSE(b.decode(KWSP_UPDATEPACKAGECHECK_RSP, wire.data(), wire.size()).IsError());
    // A failed receive leaves no record behind.
    EXPECT_TRUE(b.decode(KWSP_UPDATEPACKAGECHECK_RSP, wire.data(), wire.size() - 1).IsError());
    // The failed decode must also let go of the record from the first, successful one, so a caller
    // cannot mistake old data for the new message.
    EXPECT_FALSE(b.hasRecord());
  }
}

TEST(KwsDatabuf, EncodeRefusesWhatTheBufferCannotHold) {
  Bytes out;
  kwsDatabuf_v2 empty;
  // With neither an area nor a record there is nothing to encode.
  EXPECT_EQ(empty.encode(KWSP_UPDATESTATUS_RSP, out).GetErrorCode(), kwxdr::kErrBadRecord);

  // Eight bytes cannot hold the space-check request, whose 64-bit number alone fills them. The
  // size must be checked before any field is read.
  char small[8] = {};
  kwsDatabuf_v2 tooSmall;
  tooSmall.setExternalBuffer(small, sizeof small);
  CTqError e = tooSmall.encode(KWSP_UPDATESPACECHECK_REQ, out);
  EXPECT_EQ(e.GetErrorCode(), kwxdr::kErrBadRecord);
  EXPECT_NE(e.AsString().find("does not fit"), std::string::npos) << e.AsString();
  // An unknown id has no record size to compare with the area, so it is reported as unknown and
  // not as a bad fit.
  EXPECT_EQ(tooSmall.encode(0x3c000004u, out).GetErrorCode(), kwxdr::kErrUnknownMessage);

  KWSP_UpdateStatusRsp st{nullptr, 1};
  Bytes wire = EncodeOk(KWSP_UPDATESTATUS_RSP, &st);
  kwsDatabuf_v2 received;
  ASSERT_FALSE(received.decode(KWSP_UPDATESTATUS_RSP, wire.data(), wire.size()).IsError());
  // A received record keeps its message id, and encoding it as another type is refused; otherwise
  // its memory would be read with the wrong field list.
  EXPECT_EQ(received.encode(KWSP_CACHESYNC_REQ, out).GetErrorCode(), kwxdr::kErrBadRecord);
  Bytes again;
  ASSERT_FALSE(received.encode(KWSP_UPDATESTATUS_RSP, again).IsError());
  // Under its own id the received record can be sent on, and the bytes match those it came from.
  EXPECT_EQ(again, wire);
  EXPECT_TRUE(out.empty());
}

TEST(KwsDatabuf, StatusReplyInALocalBuffer) {
  // The update-summary reply: a zeroed local area bound to a second buffer.
  std::vector<char> local(65488, 0);
  kwsDatabuf_v2 reply;
  reply.setExternalBuffer(local.data(), local.size());
  // Sets the status alone. The message pointer stays null from the zeroed area, so it goes out as
  // the absent marker, 0xffffffff, ahead of the status word.
  static_cast<KWSP_UpdateStatusRsp*>(reply.getDataBuffer())->status = 1;
  Bytes wire;
  ASSERT_FALSE(reply.encode(KWSP_UPDATESTATUS_RSP, wire).IsError());
  EXPECT_EQ(wire, (Bytes{0xff, 0xff, 0xff, 0xff, 0, 0, 0, 1}));
}

}  // namespace
