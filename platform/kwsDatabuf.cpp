// Data buffer of one legacy binary message.
#include "platform/kwsDatabuf.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/kwxdr.h"

namespace {

// The longest result, "0x" with eight digits and the closing zero, takes 11 of the 16 bytes.
std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

}  // namespace

kwsDatabuf_v2::~kwsDatabuf_v2() {
  freeRecord();
}

void kwsDatabuf_v2::setExternalBuffer(void* data, size_t length) {
  freeRecord();
  m_external = data;
  // A null area counts as length 0 whatever the caller passed.
  m_externalLength = data ? length : 0;
}

void* kwsDatabuf_v2::getDataBuffer() const {
  return m_record ? m_record : m_external;
}

size_t kwsDatabuf_v2::getDataLength() const {
  return m_record ? kwxdr::RecordSize(m_recordMsgId) : m_externalLength;
}

void kwsDatabuf_v2::zeroData() {
  freeRecord();
  // Only the bytes are cleared: texts or arrays that a lent record points to are not released
  // here.
  if (m_external && m_externalLength) std::memset(m_external, 0, m_externalLength);
}

CTqError kwsDatabuf_v2::encode(uint32_t msgId, std::vector<uint8_t>& out) const {
  // Checked first, so an unknown id gives the same error whatever the buffer holds, and RecordSize
  // below sees known ids only.
  if (!kwxdr::IsKnown(msgId))
    return kwxdr::Encode(msgId, nullptr, out);  // the codec's "unknown id" error
  if (m_record) {
    if (m_recordMsgId != msgId)
      return CTqError(kwxdr::kErrBadRecord, "Legacy message " + Hex(msgId) +
                                                ": the buffer holds a record of message " +
                                                Hex(m_recordMsgId));
    return kwxdr::Encode(msgId, m_record, out);
  }
  if (!m_external)
    return CTqError(kwxdr::kErrBadRecord,
                    "Legacy message " + Hex(msgId) + ": the buffer holds no record");
  // A lent area carries no message id, so only its size can be checked; a larger area is accepted.
  size_t need = kwxdr::RecordSize(msgId);
  if (m_externalLength < need)
    return CTqError(kwxdr::kErrBadRecord, "Legacy message " + Hex(msgId) + ": the record of " +
                                              std::to_string(need) +
                                              " bytes does not fit the buffer of " +
                                              std::to_string(m_externalLength) + " bytes");
  return kwxdr::Encode(msgId, m_external, out);
}

CTqError kwsDatabuf_v2::decode(uint32_t msgId, const uint8_t* data, size_t len) {
  // Released before decoding, so data must not point into the held record.
  freeRecord();
  void* record = nullptr;
  CTqError err = kwxdr::Decode(msgId, data, len, record);
  if (err.IsError()) return err;
  adoptRecord(msgId, record);
  return err;
}

void kwsDatabuf_v2::adoptRecord(uint32_t msgId, void* record) {
  // Adopting the record already held must not reach freeRecord, which would free the very record
  // being kept.
  if (record == m_record) {
    m_recordMsgId = msgId;
    return;
  }
  freeRecord();
  m_record = record;
  m_recordMsgId = record ? msgId : 0;
}

void kwsDatabuf_v2::freeRecord() {
  // Free needs the id the record was stored under, so both members are reset only afterwards; a
  // repeated call then does nothing.
  if (m_record) kwxdr::Free(m_recordMsgId, m_record);
  m_record = nullptr;
  m_recordMsgId = 0;
}
