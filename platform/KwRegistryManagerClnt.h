// The platform's registry manager, as the request entries of the library
// reach it: registry tasks of the GUI (EVGui::RegistryTaskResp) and the
// fetch of named registry values for a peer (App::RegistryKeyInfo entries).
//
// On this platform:
// - registry tasks of the GUI are not served: serverRequestHandler refuses
//   every task (false), so the caller
//   aborts the session instead of answering;
// - a fetch reads each named value of the manager's instance (key path and
//   value name of the entry; the registry refuses key paths that leave the
//   instance) and answers with the same entries, each with its value and a
//   found mark (1 read, 0 not there or refused), in an
//   App::RegistryKeyFetchReq.
#pragma once

#include <memory>
#include <string>

#include "platform/CTqError.h"

class CKwNetwork;
class CNMessageBase;
class CNObjectList;

class KwRegistryManagerClnt {
 public:
  // Works on the registry of the instance ("" = the process's focus).
  explicit KwRegistryManagerClnt(const std::string& instance);
  ~KwRegistryManagerClnt();
  KwRegistryManagerClnt(const KwRegistryManagerClnt&) = delete;
  KwRegistryManagerClnt& operator=(const KwRegistryManagerClnt&) = delete;

  // Serves one registry task; false when it is refused.
  bool serverRequestHandler(CNMessageBase* request);
  // The answer of the last task served (null when there is none); owned by
  // the manager.
  CNMessageBase* getXMLSendObj();

  // Reads the value of every App::RegistryKeyInfo entry of the list into the
  // entry. True when every value was read.
  bool getRequestedKeys(CNObjectList* keys);
  // Sends the entries (as getRequestedKeys left them) on the session.
  CTqError sendRequestedKeys(CKwNetwork* session, CNObjectList* keys);

 private:
  std::string m_instance;
  std::unique_ptr<CNMessageBase> m_answer;
};
