// The tests' one way into the worker object's private data.
//
// The worker (CKwPatchesUpdateDBClient) keeps its data private and offers
// methods for what its callers read and set. A few checks need more: what a
// constructor left in the data no method reports (the platform types, the
// legacy message ids, the zeroed buffers), the patch-level texts a registry
// reader builds, and the input of one step that in service comes from an
// earlier step (the client name of a self-patching request, a local host
// name learnt later). KwWorkerTestAccess, a friend of the worker, names each
// of these; tests use the worker's methods for everything else.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "patchclient/CKwPatchesUpdateDBClient.h"

class KwWorkerTestAccess {
 public:
  using Worker = CKwPatchesUpdateDBClient;

  // What construction leaves.
  static const CNMessageBase* Request(const Worker& w) { return w.m_pRequestMsg; }
  static int LocalPlatformType(const Worker& w) { return w.m_localPlatformType; }
  static int RemotePlatformType(const Worker& w) { return w.m_remotePlatformType; }
  static bool PreInstallMode(const Worker& w) { return w.m_bPreInstallMode; }
  static long long LastExceptionCode(const Worker& w) { return w.m_lastExceptionCode; }
  static unsigned long long MessageFamily(const Worker& w) { return w.m_msgFamilyBase; }
  static unsigned long long ReceiveMsgId(const Worker& w) { return w.m_receiveMsgId; }
  static bool LongReceiveWanted(const Worker& w) { return w.m_bLongReceiveTimeout; }
  static int LongReceiveTimeout(const Worker& w) { return w.m_longReceiveTimeout; }
  static bool MediaAccessFlag(const Worker& w) { return w.m_bMediaAccessFlag; }
  static const std::string& LibraryKey(const Worker& w) { return w.m_strLibraryKey; }
  static const std::string& EntryKey(const Worker& w) { return w.m_strEntryKey; }
  static const RolesMgrStatus* RolesMgrStatusData(const Worker& w) { return &w.m_rolesMgrStatus; }
  // The whole text buffers, KW_TEXT_BUFFER_SIZE bytes each, and the send
  // area, KW_SEND_DATA_SIZE bytes (writable, to show that it is cleared).
  static const char (&LastErrorBuffer(const Worker& w))[KW_TEXT_BUFFER_SIZE] {
    return w.m_szLastError;
  }
  static const char (&InstallHomeBuffer(const Worker& w))[KW_TEXT_BUFFER_SIZE] {
    return w.m_szInstallHome;
  }
  static char* SendArea(Worker& w) { return w.m_sendData.get(); }

  // The patch-level texts of the registry readers.
  static std::string& PatchSummary(Worker& w) { return w.m_strPatchSummary; }
  static const std::string& UpdateList(const Worker& w) { return w.m_strUpdateList; }
  static const std::string& UpdateDetails(const Worker& w) { return w.m_strUpdateDetails; }

  // One step's input that an earlier step sets in service.
  static void SetClientName(Worker& w, const std::string& name) { w.m_strClientName = name; }
  static void SetLocalHost(Worker& w, const std::string& name) { w.m_localHost = name; }
  // A message put in the receive slot, as an earlier receive leaves one.
  static void PutReceivedMessage(Worker& w, std::unique_ptr<CNMessageBase> message) {
    w.m_pXMLReceiveMsg = std::move(message);
  }
};
