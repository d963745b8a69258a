// Text of a whole XML message for the debug log, with its secrets masked.
#include "patchclient/KwMessageLogText.h"

#include <strings.h>

#include <memory>
#include <vector>

#include "platform/CNMessageBase.h"
#include "platform/CTqError.h"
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

// Applies mask to the message nested in an object field, or to each message
// of an object-list field.
void MaskNested(CNMessageBase& message, uint32_t id, void (*mask)(CNMessageBase&)) {
  if (message.fieldKind(id) == KwFieldKind::Object) {
    CNMessageBase* nested = message.getObjectAccessor(id);
    if (nested != nullptr) mask(*nested);
    return;
  }
  CNObjectList* list = message.getlistobject(id);
  if (list != nullptr)
    for (const auto& item : list->items())
      if (item) mask(*item);
}

// Every text of the message, at any depth, masked (an installer's client
// setup carries install credentials in fields of many names).
void MaskAllTexts(CNMessageBase& message) {
  for (uint32_t id : message.fieldIds()) {
    switch (message.fieldKind(id)) {
      case KwFieldKind::Enciphered:
        message.setpstring(id, kMask, message.getEncType(id));
        break;
      case KwFieldKind::Text:
        message.setstring(id, kMask);
        break;
      case KwFieldKind::TextList: {
        std::vector<std::string>* texts = message.getliststring(id);
        if (texts != nullptr)
          for (std::string& text : *texts) text = kMask;
        break;
      }
      case KwFieldKind::Object:
      case KwFieldKind::ObjectList:
        MaskNested(message, id, MaskAllTexts);
        break;
      default:
        break;
    }
  }
}

}  // namespace

void KwMaskMessageSecrets(CNMessageBase& message) {
  if (message.getTagID() == KWInstallManager::ClientSetup::kTag) {
    MaskAllTexts(message);
    return;
  }
  // The values of a remote registry operation are never shown.
  if (message.getTagID() == UpdatePatches::RegKey::kTag) {
    if (message.isSet(UpdatePatches::RegKey::kFieldStringValue))
      message.setstring(UpdatePatches::RegKey::kFieldStringValue, kMask);
    message.unset(UpdatePatches::RegKey::kFieldIntValue);
  }
  const KwClassDef* def = message.classDef();
  for (uint32_t id : message.fieldIds()) {
    const KwFieldDef* field = def != nullptr ? def->findField(id) : nullptr;
    bool secretName = field != nullptr &&
                      (NameSpeaksOfSecret(field->name) || NameSpeaksOfSecret(field->accessor));
    switch (message.fieldKind(id)) {
      case KwFieldKind::Enciphered:
        message.setpstring(id, kMask, message.getEncType(id));
        break;
      case KwFieldKind::Text:
        if (secretName)
          message.setstring(id, kMask);
        else if (message.getstring(id).find("://") != std::string::npos)
          message.setstring(id, MaskUrl(message.getstring(id)));
        break;
      case KwFieldKind::TextList: {
        std::vector<std::string>* texts = message.getliststring(id);
        if (texts != nullptr)
          for (std::string& text : *texts) text = secretName ? kMask : MaskUrl(text);
        break;
      }
      case KwFieldKind::Object:
      case KwFieldKind::ObjectList:
        MaskNested(message, id, KwMaskMessageSecrets);
        break;
      default:
        break;
    }
  }
}

std::string KwMaskUrlForLog(const std::string& url) {
  return MaskUrl(url);
}

bool KwMessageTextForLog(const CNMessageBase& message, std::string& text) {
  text.clear();
  if (XMLSerializationSupport::initialize() != 0) return false;
  std::unique_ptr<CNMessageBase> copy = KwCopyMessage(message);
  if (!copy) return false;
  KwMaskMessageSecrets(*copy);
  if (XMLEncoder::serialize(*copy, text) != 0) {
    text.clear();
    return false;
  }
  return true;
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
