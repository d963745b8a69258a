// KwCommunicationManagerClnt: every request of a peer refused, with a generic
// response (error code 1 and the reason) as the answer to send back.
#include "platform/KwCommunicationManagerClnt.h"

#include "platform/KwMessages.h"

KwCommunicationManagerClnt::KwCommunicationManagerClnt(const std::string& instance)
    : m_instance(instance) {}

KwCommunicationManagerClnt::~KwCommunicationManagerClnt() = default;

bool KwCommunicationManagerClnt::serverRequestHandler(CNMessageBase* request) {
  std::unique_ptr<UpdatePatches::GenericResponse> answer =
      std::make_unique<UpdatePatches::GenericResponse>();
  answer->setErrorCode(1);
  answer->setErrorMessage("Communication-manager requests are not served on this host");
  m_answer = std::move(answer);
  return false;
}

CNMessageBase* KwCommunicationManagerClnt::getXMLSendObj() {
  return m_answer.get();
}
