// Wire codec of the legacy binary records (see kwsRecords.h).
//
// One table maps each legacy message id to its record type and to the
// encode, decode and release functions of that record. Records travel field
// by field in network byte order, in the style of XDR:
//
// - 32-bit integers: 4 bytes, big-endian; 64-bit integers: 8 bytes (hyper);
// - a text: a 4-byte length, the bytes (no NUL), zero padding to a multiple
//   of 4; the length 0xffffffff stands for "no text" (a null address), so an
//   absent text and an empty one stay distinct; a text never holds a NUL byte;
// - a fixed text buffer (char[N]): like a text, never absent, at most N-1 bytes;
// - a list: a 4-byte count, then the elements;
// - an embedded record or a fixed number of them: their fields in order;
// - an address that is always 0: a 4-byte zero.
//
// The encoding is canonical: a byte string decodes only when encoding the
// decoded record gives the same bytes back. Anything else is refused with a
// clear CTqError and nothing is read beyond the bytes given: an unknown id, a
// truncated record, bytes left after the last field, a count larger than what
// remains or than kMaxListCount, a text longer than kMaxTextLength or than
// what remains, a NUL inside a text, non-zero padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/CTqError.h"

namespace kwxdr {

// Sane limits of one record.
constexpr uint32_t kMaxListCount = 1000000;           // elements of one list
constexpr uint32_t kMaxTextLength = 1024 * 1024;      // bytes of one text
constexpr size_t kMaxMessageSize = 64 * 1024 * 1024;  // bytes of one encoded record
// Heap bytes one decoded record may take (its record, texts and arrays with
// the allocator's overhead), counted before anything is allocated.
constexpr size_t kMaxDecodedSize = 64 * 1024 * 1024;

// Failure codes (Windows form, see CTqError.h).
constexpr int32_t kErrUnknownMessage = static_cast<int32_t>(0x80070032);  // not supported
constexpr int32_t kErrBadData = static_cast<int32_t>(0x8007000D);         // malformed bytes
constexpr int32_t kErrBadRecord = static_cast<int32_t>(0x80070057);       // record cannot be sent
constexpr int32_t kErrNoMemory = static_cast<int32_t>(0x80070008);

// Appends the encoding of the record of message msgId to out (out is left
// as it was on failure).
CTqError Encode(uint32_t msgId, const void* record, std::vector<uint8_t>& out);

// Decodes one whole record of message msgId from data[0..len). On success
// record is a new record of the message's type owned by the caller, to be
// released with Free(msgId, record); on failure record is null.
//
// The heap bytes the record will take are counted from the bytes before
// anything is allocated: a record over kMaxDecodedSize is refused, and the
// record holds its bytes of the process's message budget (KwMessageBudget,
// shared with XML messages) until it is freed. While
// the budget is spent the decode waits for room (a minute at most; then it is
// refused with kErrNoMemory).
CTqError Decode(uint32_t msgId, const uint8_t* data, size_t len, void*& record);

// Releases a record made by Decode and every text and array it holds.
// A null record is ignored.
void Free(uint32_t msgId, void* record);

// True for every message id of the table.
bool IsKnown(uint32_t msgId);

// The record type's name ("KWSP_UpdateSpaceCheckReq"); "" for an unknown id.
const char* RecordName(uint32_t msgId);

// sizeof of the record type of msgId; 0 for an unknown id.
size_t RecordSize(uint32_t msgId);

// Every message id of the table, in ascending order.
const std::vector<uint32_t>& KnownIds();

}  // namespace kwxdr
