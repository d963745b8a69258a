// Text of a whole XML message for the debug log, with its secrets masked,
// written into the log as it is encoded.
#include "patchclient/KwMessageLogText.h"

#include <strings.h>

#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/CNMessageBase.h"
#include "platform/CTqError.h"
#include "platform/EvDebug.h"
#include "platform/KwMessages.h"
#include "platform/XMLEncoder.h"
#include "common/KwStringUtils.h"

namespace {

const char kMask[] = "*****";

bool NameSpeaksOfSecret(const char* name) {
  if (name == nullptr) return false;
  static const char* const kWords[] = {"password", "passwd", "secret", "cipher"};
  const std::string lower = ToLowerCase(name);
  for (const char* word : kWords)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// A URL's user information and query string masked: "https://u:p@h/x?t=1"
// gives "https://*****@h/x?*****". Text without "://" is returned as it is.
std::string MaskUrl(const std::string& text) {
  size_t scheme = text.find("://");
  if (scheme == std::string::npos) return text;
  std::string out = text;
  size_t start = scheme + 3;
  size_t end = out.find_first_of("/?#", start);
  if (end == std::string::npos) end = out.size();
  size_t at = out.rfind('@', end - 1);
  if (at != std::string::npos && at >= start && end > start) {
    out.replace(start, at - start, kMask);
    end = end - (at - start) + (sizeof(kMask) - 1);
  }
  size_t query = out.find('?', start);
  if (query != std::string::npos) {
    size_t fragment = out.find('#', query);
    out.replace(query + 1, (fragment == std::string::npos ? out.size() : fragment) - query - 1,
                kMask);
  }
  return out;
}

// What the log shows of a message's fields (the rules of KwMessageLogText.h), asked field
// by field, either as the message is encoded or to mask it in place.
class SecretsMask : public KwXmlFilter {
 public:
  explicit SecretsMask(const KwMaskedField* also = nullptr) : m_also(also) {}

  // Every text of an installer's client setup, at any depth, is masked.
  void Enter(const CNMessageBase& message) override {
    if (message.getTagID() == KWInstallManager::ClientSetup::kTag) ++m_setups;
  }
  void Leave(const CNMessageBase& message) override {
    if (message.getTagID() == KWInstallManager::ClientSetup::kTag) --m_setups;
  }
  // The number a remote registry operation carries is never shown.
  bool Keep(const CNMessageBase& message, uint32_t id) override {
    return m_setups > 0 || message.getTagID() != UpdatePatches::RegKey::kTag ||
           id != UpdatePatches::RegKey::kFieldIntValue;
  }
  const std::string& Text(const CNMessageBase& message, uint32_t id, KwFieldKind kind,
                          const std::string& value) override {
    if (m_setups > 0 || kind == KwFieldKind::Enciphered || MaskedWhole(message, id) ||
        SecretName(message, id))
      return m_mask;
    if (value.find("://") == std::string::npos) return value;
    m_url = MaskUrl(value);
    return m_url;
  }

 private:
  // The text of a remote registry operation, and the caller's own field.
  bool MaskedWhole(const CNMessageBase& message, uint32_t id) const {
    const uint32_t tag = message.getTagID();
    return (tag == UpdatePatches::RegKey::kTag && id == UpdatePatches::RegKey::kFieldStringValue) ||
           (m_also != nullptr && tag == m_also->tag && id == m_also->field);
  }
  // Whether the catalogue names the field as a password or a secret (asked
  // once per field of a class).
  bool SecretName(const CNMessageBase& message, uint32_t id) {
    const KwClassDef* def = message.classDef();
    const KwFieldDef* field = def != nullptr ? def->findField(id) : nullptr;
    if (field == nullptr) return false;
    auto known = m_secretNames.find(field);
    if (known != m_secretNames.end()) return known->second;
    const bool secret = NameSpeaksOfSecret(field->name) || NameSpeaksOfSecret(field->accessor);
    m_secretNames.emplace(field, secret);
    return secret;
  }

  const KwMaskedField* m_also;
  int m_setups = 0;  // client setups the field lies in
  const std::string m_mask = kMask;
  std::string m_url;
  std::unordered_map<const KwFieldDef*, bool> m_secretNames;
};

// The pieces of the encoder handed to a log line's.
class IntoPieces : public KwXmlSink {
 public:
  explicit IntoPieces(EvDebug::Pieces& pieces) : m_pieces(pieces) {}
  bool Take(const char* data, size_t length) override { return m_pieces.Take(data, length); }

 private:
  EvDebug::Pieces& m_pieces;
};

// The pieces of the encoder appended to a text.
class IntoText : public KwXmlSink {
 public:
  explicit IntoText(std::string& text) : m_text(text) {}
  bool Take(const char* data, size_t length) override {
    m_text.append(data, length);
    return true;
  }

 private:
  std::string& m_text;
};

// The pieces of the encoder only counted: whether the message can be written.
class Nowhere : public KwXmlSink {
 public:
  bool Take(const char*, size_t) override { return true; }
};

// The masked text of a message, encoded afresh each time the log asks.
class MaskedMessageText : public EvDebug::LineText {
 public:
  MaskedMessageText(const CNMessageBase& message, const KwMaskedField* also)
      : m_message(message), m_also(also) {}
  bool WriteTo(EvDebug::Pieces& pieces) override {
    IntoPieces sink(pieces);
    SecretsMask mask(m_also);
    return kwxml::EncodeTo(m_message, sink, mask).IsSuccess();
  }

 private:
  const CNMessageBase& m_message;
  const KwMaskedField* m_also;
};

}  // namespace

std::string KwMaskUrlForLog(const std::string& url) {
  return MaskUrl(url);
}

bool KwMessageTextForLog(const CNMessageBase& message, std::string& text) {
  text.clear();
  if (XMLSerializationSupport::initialize() != 0) return false;
  IntoText sink(text);
  SecretsMask mask;
  if (kwxml::EncodeTo(message, sink, mask).IsError()) {
    text.clear();
    return false;
  }
  return true;
}

bool KwLogMessageText(EvDebug& log, const char* tag, int level, long long job, const char* before,
                      const CNMessageBase& message, const char* after, const KwMaskedField* also) {
  if (XMLSerializationSupport::initialize() != 0) return false;
  if (level > log.getDebugLevel()) {
    // Nothing is written, but the answer is the same: whether it can be.
    Nowhere sink;
    return kwxml::EncodeTo(message, sink).IsSuccess();
  }
  MaskedMessageText text(message, also);
  return log.WriteStreamed(level, tag, job, before != nullptr ? before : "", text,
                           after != nullptr ? after : "");
}

bool KwHasControlCharacter(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::string KwPrintableForLog(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

unsigned long KwErrorCodeForLog(const CTqError& error) {
  return static_cast<unsigned long>(static_cast<uint32_t>(error.GetErrorCode()));
}
