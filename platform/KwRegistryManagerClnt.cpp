// KwRegistryManagerClnt: registry tasks of the GUI refused, and the named
// registry values a peer asks for read and sent back on the session.
#include "platform/KwRegistryManagerClnt.h"

#include "platform/CKwNetwork.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwMessages.h"

// Works in two passes over one list: getRequestedKeys opens the registry of m_instance and writes
// each value and found mark into the entries themselves, then sendRequestedKeys packs the same
// list into one message, so the read has to come first.
KwRegistryManagerClnt::KwRegistryManagerClnt(const std::string& instance) : m_instance(instance) {}

KwRegistryManagerClnt::~KwRegistryManagerClnt() = default;

bool KwRegistryManagerClnt::serverRequestHandler(CNMessageBase* request) {
  m_answer.reset();
  return false;
}

CNMessageBase* KwRegistryManagerClnt::getXMLSendObj() {
  return m_answer.get();
}

bool KwRegistryManagerClnt::getRequestedKeys(CNObjectList* keys) {
  // A null list asks for nothing and counts as fully read.
  if (keys == nullptr) return true;
  KWPlatformInfo registry(m_instance);
  bool all = true;
  for (const auto& item : *keys) {
    // An item of another type is passed over unchanged, but makes the result false.
    App::RegistryKeyInfo* entry = dynamic_cast<App::RegistryKeyInfo*>(item.get());
    if (entry == nullptr) {
      all = false;
      continue;
    }
    std::string value;
    std::string name = entry->getValueName();
    if (!name.empty() &&
        registry.getString(entry->getKeyPath().c_str(), name.c_str(), &value) == 1) {
      entry->setValue(value);
      entry->setFound(1);
    } else {
      // Clearing keeps a value from an earlier read from going out beside found 0.
      entry->clearValue();
      entry->setFound(0);
      all = false;
    }
  }
  return all;
}

CTqError KwRegistryManagerClnt::sendRequestedKeys(CKwNetwork* session, CNObjectList* keys) {
  if (session == nullptr)
    return CTqError(CKwNetwork::E_BAD_ARGUMENT, "No session to send the registry keys on");
  // With null keys a message is still sent, so the peer is not left waiting.
  App::RegistryKeyFetchReq answer;
  App::RegistryKeyInfoList* list = answer.makeKeyList();
  if (list == nullptr)
    return CTqError(CKwNetwork::E_UNEXPECTED, "Cannot build the registry-key answer");
  const uint32_t kFieldKeys = 0x617b9d;  // App::RegistryKeyInfoList keys
  if (keys != nullptr)
    list->setlistobject(kFieldKeys, *keys);
  else
    list->makeKeys();
  return session->SendXMLMessage(&answer, 0, -1);
}
