// Text of a whole XML message for the debug log, with its secrets masked.
#include "patchclient/KwMessageLogText.h"

#include <strings.h>

#include <memory>
#include <vector>

#include "platform/CNMessageBase.h"
#include "platform/KwMessages.h"
#include "platform/XMLEncoder.h"

namespace {

const char kMask[] = "*****";

bool NameSpeaksOfSecret(const char* name) {
  if (name == nullptr) return false;
  static const char* const kWords[] = {"password", "passwd", "secret", "cipher"};
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
  for (const char* word : kWords)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

void KwMaskMessageSecrets(CNMessageBase& message) {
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
        if (secretName) message.setstring(id, kMask);
        break;
      case KwFieldKind::TextList:
        if (secretName) {
          std::vector<std::string>* texts = message.getliststring(id);
          if (texts != nullptr)
            for (std::string& text : *texts) text = kMask;
        }
        break;
      case KwFieldKind::Object: {
        CNMessageBase* nested = message.getObjectAccessor(id);
        if (nested != nullptr) KwMaskMessageSecrets(*nested);
        break;
      }
      case KwFieldKind::ObjectList: {
        CNObjectList* list = message.getlistobject(id);
        if (list != nullptr)
          for (const auto& item : list->items())
            if (item) KwMaskMessageSecrets(*item);
        break;
      }
      default:
        break;
    }
  }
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
