// Data buffer of one legacy binary message.
//
// A kwsDatabuf_v2 holds the record of one legacy message in one of two ways:
//
// - lent storage (setExternalBuffer): the caller's area, e.g. the worker
//   object's 65,489-byte send area; the library fills a record in it through
//   getDataBuffer() and the session encodes it by the message id (encode);
// - a received record (decode / adoptRecord): a record the codec allocated,
//   owned by the buffer until FreeReceivedMessage (freeRecord), a new receive,
//   zeroData, setExternalBuffer or the buffer's destruction releases it with
//   all its texts and arrays.
//
// getDataBuffer() gives the received record while one is held, else the lent
// storage (null when there is none). The buffer never frees lent storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/CTqError.h"

class kwsDatabuf_v2 {
 public:
  kwsDatabuf_v2() = default;
  ~kwsDatabuf_v2();
  kwsDatabuf_v2(const kwsDatabuf_v2&) = delete;
  kwsDatabuf_v2& operator=(const kwsDatabuf_v2&) = delete;

  // Lends the area data[0..length) to the buffer (a held received record is
  // released first). The area's contents are left as they are.
  void setExternalBuffer(void* data, size_t length);

  // The record: the received one while held, else the lent area (or null).
  void* getDataBuffer() const;
  // Valid length of data: sizeof the received record, else the lent length.
  size_t getDataLength() const;
  // Lent storage, whatever is held.
  size_t getExternalLength() const { return m_externalLength; }

  // Zeroes the valid data: a received record is released (the buffer then
  // shows its lent area again), the lent area is filled with zeros.
  void zeroData();

  // True while a received record is held; its message id.
  bool hasRecord() const { return m_record != nullptr; }
  uint32_t getRecordMsgId() const { return m_recordMsgId; }

  // Encodes the record in the buffer as message msgId (appended to out).
  // Refused when the buffer holds nothing, when the message id is unknown,
  // when a received record of another message is held, or when the lent
  // area is smaller than the message's record.
  CTqError encode(uint32_t msgId, std::vector<uint8_t>& out) const;

  // Decodes message msgId from data[0..len) and holds the new record; on
  // failure the buffer holds no record.
  CTqError decode(uint32_t msgId, const uint8_t* data, size_t len);

  // Takes over a record made by kwxdr::Decode for msgId.
  void adoptRecord(uint32_t msgId, void* record);

  // Releases a held received record (nothing when none is held).
  void freeRecord();

 private:
  void* m_external = nullptr;
  size_t m_externalLength = 0;
  void* m_record = nullptr;
  uint32_t m_recordMsgId = 0;
};
