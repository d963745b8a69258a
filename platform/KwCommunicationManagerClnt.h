// The platform's communication manager, as the request entries of the
// library reach it (App::AppCommunicationMessageReq).
//
// On this platform the communication manager serves no requests of peers:
// serverRequestHandler refuses every request (false) and leaves as its answer
// an UpdatePatches::GenericResponse with error code 1 and the reason, which
// the caller sends back to the requester.
#pragma once

#include <memory>
#include <string>

class CNMessageBase;

class KwCommunicationManagerClnt {
 public:
  // Works for the instance ("" = the process's focus).
  explicit KwCommunicationManagerClnt(const std::string& instance);
  ~KwCommunicationManagerClnt();
  KwCommunicationManagerClnt(const KwCommunicationManagerClnt&) = delete;
  KwCommunicationManagerClnt& operator=(const KwCommunicationManagerClnt&) = delete;

  // Serves one request; false when it is refused.
  bool serverRequestHandler(CNMessageBase* request);
  // The answer of the last request (null before the first); owned by the manager.
  CNMessageBase* getXMLSendObj();

 private:
  std::string m_instance;
  std::unique_ptr<CNMessageBase> m_answer;
};
