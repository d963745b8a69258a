// Registry operations carried out on a remote machine, and the appliance-sync
// flag of a remote cache.
//
// A cache host that syncs appliance files into a remote cache marks the sync
// in the remote machine's registry (Holdwright\sSWCacheSyncInProgress), so
// that the appliance's own upgrade and the sync never run together; clearing
// the mark stamps the time of the sync (nSWCacheLastSyncTime) and records
// that the machine is a synced remote cache (sStratolithRemoteCache).
//
// The request UpdatePatches::PerformRegKeyOperation lists get, set and
// delete operations. Who may send it is decided by its row of the request
// table (the Mainhost or a source the Mainhost vouches for). What it may touch
// is decided here: only the values of the appliance sync in section
// Holdwright, each with the operations the sync needs:
//   sSWCacheSyncInProgress        get, set (text), delete
//   sStratolithUpgradeInProgress  get
//   nSWCacheLastSyncTime          get
// Every other value or operation is refused and the refusal is reported in
// the reply. Values read or written never appear in a log line or an error
// text; messages are logged with their values left out. A requester that
// closes its session while its operations are carried out waits for no
// reply: the rest of them are left undone (looked at every 1024 operations).
//
// A set or delete of sSWCacheSyncInProgress runs in the same machine-wide
// section (KwNamedMutex kApplianceSyncMutexName) as the local deletion of
// appliance files: the set tests the appliance upgrade flag inside that
// section and is refused while the upgrade runs, so the sender's earlier
// check and the set can no longer be split by an upgrade that starts between
// them; the delete, its time stamp and the remote-cache mark are one change.
#include <cctype>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "KwPatchesCommon/KwSyncPartner.h"
#include "KwPatchesCommon/UpdateCache.h"
#include "common/KwStringUtils.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "platform/KwClock.h"
#include "platform/KwMakeUnique.h"
#include "platform/KwThread.h"
#include "platform/XMLEncoder.h"

namespace {

using UpdatePatches::PerformRegKeyOperation;
using UpdatePatches::RegKey;
using UpdatePatches::RegKeyOperation;

const char kHoldwright[] = "Holdwright";
const char kSyncInProgress[] = "sSWCacheSyncInProgress";
const char kLastSyncTime[] = "nSWCacheLastSyncTime";
const char kRemoteCache[] = "sStratolithRemoteCache";
const char kUpgradeInProgress[] = "sStratolithUpgradeInProgress";

enum { kGet = 1, kSet = 2, kDelete = 3 };
enum { kIntValue = 1, kTextValue = 2 };

// Attempts of the flag's deletion and the first pause between two of them
// (host seconds; doubled after every failed attempt).
const int kDeleteAttempts = 5;
const int kFirstDeletePauseSec = 2;

// How long a set or delete of the sync flag waits for the appliance-sync
// section (host milliseconds); the local deletion of appliance files holds it
// while it deletes.
const int64_t kSyncSectionWaitMs = 10LL * 60 * 1000;

// The values a peer may operate on, and how.
struct ServedValue {
  const char* name;
  bool get;
  int setType;  // 0: no set; else the only value type a set may have
  bool del;
};
const ServedValue kServedValues[] = {
    {kSyncInProgress, true, kTextValue, true},
    {kUpgradeInProgress, true, 0, false},
    {kLastSyncTime, true, 0, false},
};

// True when a peer may carry out the operation on the value.
bool MayOperate(const std::string& section, const std::string& name, int64_t operation,
                int64_t type) {
  if (section != kHoldwright) return false;
  for (const ServedValue& value : kServedValues) {
    if (name != value.name) continue;
    if (operation == kGet) return value.get;
    if (operation == kSet) return value.setType != 0 && type == value.setType;
    if (operation == kDelete) return value.del;
    return false;
  }
  return false;
}

// Removes the values of every registry key of a message (in place).
void StripValues(CNMessageBase& message) {
  CNObjectList* operations = message.getlistobject(PerformRegKeyOperation::kFieldOperations);
  if (operations == nullptr) return;
  for (const auto& item : operations->items()) {
    if (!item) continue;
    CNMessageBase* key = item->getObjectAccessor(RegKeyOperation::kFieldRegKey);
    if (key == nullptr) continue;
    key->unset(RegKey::kFieldStringValue);
    key->unset(RegKey::kFieldIntValue);
  }
}

// The message as XML text with the values of its registry keys left out,
// for the log (only when the line is written: the text is made from a copy
// of the whole message). 0 on success, else the XML layer's error code (the
// message cannot be serialised).
int TextForLog(const CNMessageBase& message, std::string& text, bool logged = true) {
  text.clear();
  int code = XMLSerializationSupport::initialize();
  if (code != 0) return code;
  if (logged) {
    std::unique_ptr<CNMessageBase> copy = KwCopyMessage(message);
    if (!copy) return -1;
    StripValues(*copy);
    code = copy->serialize(text);
    if (code != 0) {
      text.clear();
      return code;
    }
  }
  // The message itself must serialise too: it is what goes on the wire.
  std::string whole;
  code = message.serialize(whole);
  return code;
}

// One operation of a request, as the reply lists it.
RegKeyOperation OperationOf(const CNMessageBase& item) {
  RegKeyOperation copy(item);
  return copy;
}

}  // namespace

namespace {

const char kServeTag[] = "ProcessPerformRegKeyOperations";

// The serving of one request: the log, the registry, and the failures that
// go into the reply's error text.
struct RegKeyServing {
  EvDebug& log;
  long long job;
  CKwNetwork* session;  // the requester's (null: none to watch)
  KWPlatformInfo registry;
  bool errorFlag = false;
  std::string errorText = "Error while processing PerformRegKeyOperation";

  RegKeyServing(EvDebug& debug, long long jobId, CKwNetwork* network)
      : log(debug), job(jobId), session(network) {}

  // True when the requester has closed its side: nobody waits for the reply.
  bool RequesterGone() const {
    return session != nullptr && session->IsConnected() && !session->IsConnectionGood();
  }

  // Adds a failure to the error text of the reply.
  void Collect(const std::string& text, int level) {
    errorFlag = true;
    errorText += text;
    log.DebugLvl(kServeTag, level, job, "%s", text.c_str());
  }
};

// One operation of a request being served: the copy that goes into the reply
// and the key it names (owned by the copy).
struct ServedOperation {
  RegKeyOperation reply;
  RegKey* key = nullptr;
  std::string section;
  std::string name;
  int64_t operation = 0;
  int64_t type = 0;

  explicit ServedOperation(const CNMessageBase& item) : reply(OperationOf(item)) {
    reply.setResult(0);
    key = reply.getRegKey();
    if (key == nullptr) return;
    section = key->getSection();
    name = key->getKeyName();
  }
};

// Checks that the request is a PerformRegKeyOperation and logs it with its
// values left out; false (logged, last error set where the request is not
// one) when it cannot be served.
bool CheckRegKeyRequest(const CNMessageBase* request, char (&lastError)[KW_TEXT_BUFFER_SIZE],
                        EvDebug& log, long long job) {
  if (request == nullptr) {
    KwSetText(lastError, "Received NULL XML request message");
    log.DebugLvl(kServeTag, 0, job, "%s", lastError);
    return false;
  }
  if (request->getTagID() != PerformRegKeyOperation::kTag) {
    KwSetText(lastError,
              "Failed to dynamic cast XML request to UpdatePatches::PerformRegKeyOperation: [%s]",
              request->getTagName());
    log.DebugLvl(kServeTag, 0, job, "%s", lastError);
    return false;
  }
  std::string text;
  const bool logged = log.getDebugLevel() >= 2;
  int code = TextForLog(*request, text, logged);
  if (code != 0) {
    log.DebugLvl(kServeTag, 0, job,
                 "Failed serialize perform registry operation with error code [%d]", code);
    return false;
  }
  if (logged)
    log.DebugLvl(kServeTag, 2, job, "Request recieved to perform registry operation = [%s]",
                 text.c_str());
  return true;
}

// True when the operation has a known code and value type and is served to
// remote machines; a refused operation is logged (and a value it carried is
// cleared) and is replied unchanged.
bool IsServedOperation(RegKeyServing& serving, ServedOperation& op) {
  const char* sec = op.section.c_str();
  const char* nam = op.name.c_str();
  if (op.operation != kGet && op.operation != kSet && op.operation != kDelete) {
    serving.log.DebugLvl(kServeTag, 0, serving.job, "Ignoring invalid registry operation code [%d]",
                         static_cast<int>(op.operation));
    return false;
  }
  if ((op.operation == kGet || op.operation == kSet) && op.type != kIntValue &&
      op.type != kTextValue) {
    serving.log.DebugLvl(kServeTag, 0, serving.job,
                         "Ingoring invalid data type of [%d] for registry key [%s/%s]",
                         static_cast<int>(op.type), sec, nam);
    return false;
  }
  if (!MayOperate(op.section, op.name, op.operation, op.type)) {
    // Nothing is read or written; whatever the peer sent is not echoed.
    op.key->clearStringValue();
    op.key->clearIntValue();
    serving.Collect("\nRegistry operation " + std::to_string(op.operation) + " on " + op.section +
                        "/" + op.name + " is not served to remote machines",
                    0);
    return false;
  }
  return true;
}

// Reads the value into the reply's key; a value that is not there is only
// logged.
void GetRegValue(RegKeyServing& serving, ServedOperation& op) {
  const char* sec = op.section.c_str();
  const char* nam = op.name.c_str();
  bool found = false;
  if (op.type == kIntValue) {
    int value = 0;
    found = serving.registry.getRegInt(sec, nam, &value) == 1;
    if (found) op.key->setIntValue(value);
  } else {
    std::string value;
    found = serving.registry.getString(sec, nam, &value) == 1;
    if (found) op.key->setStringValue(value);
  }
  if (found)
    serving.log.DebugLvl(kServeTag, 2, serving.job, "Successfully got registry key [%s/%s]", sec,
                         nam);
  else
    serving.log.DebugLvl(kServeTag, 2, serving.job, "Failed to get registry key [%s/%s]", sec, nam);
  op.reply.setResult(1);
}

// Takes the appliance-sync section for a change of the sync flag, and
// refuses a set while the appliance's upgrade runs; false (collected) when
// the change must not go ahead. Other values need no section.
bool EnterSyncSection(RegKeyServing& serving, ServedOperation& op, KwNamedMutex& syncSection) {
  if (op.name != kSyncInProgress) return true;
  if (!syncSection.lock(kSyncSectionWaitMs)) {
    serving.Collect("\nThe appliance sync lock is busy, registry key " + op.section + "/" +
                        op.name + " left unchanged",
                    0);
    return false;
  }
  std::string upgrade;
  if (op.operation == kSet &&
      serving.registry.getString(kHoldwright, kUpgradeInProgress, &upgrade) == 1 &&
      ToLowerCase(upgrade) == "yes") {
    serving.Collect("\nCannot set registry key " + op.section + "/" + op.name +
                        " as stratolith upgrade is in progress",
                    0);
    return false;
  }
  return true;
}

// Writes the value of the request's key.
void SetRegValue(RegKeyServing& serving, ServedOperation& op) {
  const char* sec = op.section.c_str();
  const char* nam = op.name.c_str();
  int written = 0;
  if (op.type == kIntValue) {
    written = serving.registry.setRegInt(sec, nam, static_cast<int32_t>(op.key->getIntValue()));
  } else {
    const std::string value = op.key->getStringValue();
    written = serving.registry.setString(sec, nam, value.c_str(), value.size() + 1);
  }
  if (written == 1) {
    serving.log.DebugLvl(kServeTag, 2, serving.job, "Successfully set registry key [%s/%s]", sec,
                         nam);
    op.reply.setResult(1);
  } else {
    serving.Collect("\nFailed to set registry key " + op.section + "/" + op.name, 0);
  }
}

// Marks this machine as a synced remote cache (sStratolithRemoteCache "Yes")
// unless it is marked already.
void MarkRemoteCache(RegKeyServing& serving) {
  serving.log.DebugLvl(kServeTag, 2, serving.job,
                       "Check and set registry [%s/%s] key to Yes if already not set", kHoldwright,
                       kRemoteCache);
  std::string current;
  bool isYes = false;
  if (serving.registry.getString(kHoldwright, kRemoteCache, &current) == 1) {
    serving.log.DebugLvl(kServeTag, 2, serving.job, "Successfully retrived registry key [%s/%s]",
                         kHoldwright, kRemoteCache);
    StripTrailingWhitespace(current);
    isYes = ToLowerCase(current) == "yes";
  }
  if (isYes) return;
  if (serving.registry.setString(kHoldwright, kRemoteCache, "Yes", 4) == 1)
    serving.log.DebugLvl(kServeTag, 1, serving.job, "Successfully set registry key [%s/%s]",
                         kHoldwright, kRemoteCache);
  else
    serving.Collect(
        std::string("Failed to set registry key [") + kHoldwright + "/" + kRemoteCache + "]", 0);
}

// After the sync flag is gone: stamps the time of the sync and marks the
// machine as a remote cache.
void StampSyncEnd(RegKeyServing& serving) {
  serving.log.DebugLvl(kServeTag, 1, serving.job,
                       "This is the request to delete sSWCacheSyncInProgress key, need "
                       "to set nSWCacheLastSyncTime");
  const unsigned long long now = static_cast<unsigned long long>(kwclock::NowMs() / 1000);
  if (serving.registry.setLongLong(kHoldwright, kLastSyncTime, now) != 1) {
    serving.Collect(
        std::string("Failed to set registry key [") + kHoldwright + "/" + kLastSyncTime + "]", 0);
    return;
  }
  serving.log.DebugLvl(kServeTag, 2, serving.job, "Successfully set registry key [%s/%s]",
                       kHoldwright, kLastSyncTime);
  MarkRemoteCache(serving);
}

// Deletes the request's value; the end of a sync is stamped.
void DeleteRegValue(RegKeyServing& serving, ServedOperation& op) {
  const char* sec = op.section.c_str();
  const char* nam = op.name.c_str();
  serving.log.DebugLvl(kServeTag, 2, serving.job, "Recieved request to delete reg key [%s/%s]", sec,
                       nam);
  if (serving.registry.deleteField(sec, nam) != 1) {
    serving.log.DebugLvl(kServeTag, 0, serving.job, "Failed to delete registry key [%s/%s]", sec,
                         nam);
    serving.Collect("\nFailed to delete registry key " + op.section + "/" + op.name, 2);
    return;
  }
  serving.log.DebugLvl(kServeTag, 2, serving.job, "Successfully deleted registry key [%s/%s]", sec,
                       nam);
  op.reply.setResult(1);
  if (op.name == kSyncInProgress) StampSyncEnd(serving);
}

// Carries out one operation of the request and adds it to the replied ones
// (an operation without a key name is dropped).
void ServeRegKeyOperation(RegKeyServing& serving, const CNMessageBase& item,
                          CNObjectList& replied) {
  ServedOperation op(item);
  if (op.name.empty()) {
    serving.log.DebugLvl(kServeTag, 0, serving.job, "Ignoring empty registry key in the request");
    return;
  }
  op.operation = op.reply.getOperation();
  op.type = op.key->getKeyType();
  if (!IsServedOperation(serving, op)) {
    replied.push_back(op.reply);
    return;
  }
  if (op.operation == kGet) {
    GetRegValue(serving, op);
    replied.push_back(op.reply);
    return;
  }
  // The set and the delete of the sync flag run in the appliance-sync
  // section, held until this operation is done.
  KwNamedMutex syncSection(kApplianceSyncMutexName);
  if (!EnterSyncSection(serving, op, syncSection)) {
    replied.push_back(op.reply);
    return;
  }
  if (op.operation == kSet)
    SetRegValue(serving, op);
  else
    DeleteRegValue(serving, op);
  replied.push_back(op.reply);
}

// Operations carried out between two looks at the requester.
const size_t kOperationsPerLook = 1024;

// Carries out every operation of the request, in order, into the reply. A
// requester that has closed its session waits for no reply: the operations
// still to do when that is seen are left undone (and logged).
void ServeRegKeyOperations(RegKeyServing& serving, CNMessageBase& request,
                           PerformRegKeyOperation& reply) {
  std::unique_ptr<CNObjectList> replied = std::make_unique<CNObjectList>(RegKeyOperation::kTag);
  CNObjectList* operations = request.getlistobject(PerformRegKeyOperation::kFieldOperations);
  if (operations != nullptr) {
    const size_t count = operations->size();
    for (size_t i = 0; i < count; ++i) {
      if (i % kOperationsPerLook == 0 && serving.RequesterGone()) {
        serving.Collect("\nThe requester closed its session: " + std::to_string(count - i) +
                            " of " + std::to_string(count) +
                            " registry operations were not carried out",
                        0);
        break;
      }
      const CNMessageBase* item = operations->at(i);
      if (!item || item->getTagID() != RegKeyOperation::kTag) continue;
      ServeRegKeyOperation(serving, *item, *replied);
    }
  }
  reply.setlistobject(PerformRegKeyOperation::kFieldOperations, *replied);
}

// Logs the reply with its values left out; false when it cannot be
// serialised.
bool LogRegKeyReply(EvDebug& log, long long job, const PerformRegKeyOperation& reply) {
  std::string text;
  int code = TextForLog(reply, text);
  if (code != 0) {
    log.DebugLvl(kServeTag, 0, job,
                 "Failed to serialize response for PerformRegKeyOperation with error code "
                 "[%d]",
                 code);
    return false;
  }
  log.DebugLvl(kServeTag, 2, job, "PerformRegKeyOperation response is [%s]", text.c_str());
  return true;
}

// Sends the reply on the session and disconnects it; true when it was sent.
bool SendRegKeyReply(CKwNetwork* session, EvDebug& log, PerformRegKeyOperation& reply) {
  if (session == nullptr) return false;
  bool sent = false;
  CTqError error = session->SendXMLMessage(&reply, 0, -1);
  if (error.IsError()) {
    log.Error(kServeTag,
              "Failed in sending response message for [ProcessPerformRegKeyOperations] "
              "with error [%d:%s]",
              error.GetErrorCode(), error.AsString().c_str());
  } else {
    sent = true;
  }
  session->Disconnect(-1);
  return sent;
}

}  // namespace

// ---------------------------------------------------------------------------
// Receiving side

bool CKwPatchesUpdateDBClient::ProcessPerformRegKeyOperations(CNMessageBase* request) {
  const long long job = static_cast<long long>(m_jobId);

  PerformRegKeyOperation reply;
  reply.setErrorCode(0);
  reply.setErrorString("Success");
  RegKeyServing serving(m_evDebug, job, m_pNetwork);
  m_szLastError[0] = '\0';

  bool status = CheckRegKeyRequest(request, m_szLastError, m_evDebug, job);
  if (status) ServeRegKeyOperations(serving, *request, reply);
  if (!status || serving.errorFlag) {
    reply.setErrorCode(1);
    reply.setErrorString(serving.errorText);
  }
  if (!LogRegKeyReply(m_evDebug, job, reply)) status = false;
  const bool sent = SendRegKeyReply(m_pNetwork, m_evDebug, reply);
  return status && !serving.errorFlag && sent;
}

// ---------------------------------------------------------------------------
// Sending side

bool CKwPatchesUpdateDBClient::SendAndRecievePerformRegKeyOperationMsg(
    LocalAndRemClientDetails* partner, PerformRegKeyOperation* request,
    PerformRegKeyOperation* reply) {
  const char* tag = "SendAndRecievePerformRegKeyOperationMsg";
  const long long job = static_cast<long long>(m_jobId);
  if (partner == nullptr || request == nullptr || reply == nullptr) {
    KwSetText(m_szLastError, "Invalid arguments for PerformRegKeyOperation");
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    return false;
  }

  std::unique_ptr<CKwNetwork> session = kw::MakeUniqueNoThrow<CKwNetwork>();
  if (!session) {
    KwSetText(m_szLastError, "Failed to allocate memory for the session to [%s]",
              partner->m_remoteClientName.c_str());
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    return false;
  }
  const std::string instance = KWPI_Focus::getFocus();
  const unsigned long remoteJob =
      static_cast<unsigned long>(static_cast<uint32_t>(request->getRequesterJobId()));
  std::unique_ptr<CKwPatchesUpdateDBClient> remote =
      kw::MakeUniqueNoThrow<CKwPatchesUpdateDBClient>(
          instance.c_str(), partner->m_localHostName.c_str(), 4, partner->m_remoteHostName.c_str(),
          4, nullptr, 0, session.get(), remoteJob, true);
  if (!remote) {
    KwSetText(m_szLastError, "Failed to allocate memory for the client object of [%s]",
              partner->m_remoteClientName.c_str());
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    return false;
  }
  remote->SetDefaultEntryDLLAndLib();

  m_evDebug.DebugLvl(tag, 2, job, "Sending request PerformRegKeyOperation to client [%s]",
                     partner->m_remoteClientName.c_str());
  const bool exchanged = remote->networkOperationsXML(*request, 0, 0);
  if (!exchanged) {
    KwSetText(m_szLastError, "Failed to perform PerformRegKeyOperation on remote cache [%s]",
              partner->m_remoteClientName.c_str());
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    remote->freeXMLReceiveData();
    return false;
  }
  session->Disconnect(-1);

  CNMessageBase* answer = remote->ReceivedMessage();
  if (answer == nullptr || answer->getTagID() != PerformRegKeyOperation::kTag) {
    KwSetText(m_szLastError,
              "Failed to cast response object to [UpdatePatches::PerformRegKeyOperation]");
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    remote->freeXMLReceiveData();
    return false;
  }
  reply->assignFrom(*answer);
  remote->freeXMLReceiveData();
  if (reply->getErrorCode() == 0)
    m_evDebug.DebugLvl(tag, 1, job,
                       "Remote client successfully processed [PerformRegKeyOperation] request");
  else
    m_evDebug.DebugLvl(tag, 0, job,
                       "Remote client [%s] failed to process [PerformRegKeyOperation] request. "
                       "Error Code: [%d] Error Message: [%s]",
                       partner->m_remoteClientName.c_str(), static_cast<int>(reply->getErrorCode()),
                       reply->getErrorString().c_str());
  return true;
}

namespace {

// One operation on a value of section Holdwright.
PerformRegKeyOperation OneOperation(int operation, const char* name, const char* text) {
  PerformRegKeyOperation request;
  RegKeyOperation item;
  RegKey* key = item.makeRegKey();
  key->setSection(kHoldwright);
  key->setKeyName(name);
  key->setKeyType(kTextValue);
  if (text != nullptr) key->setStringValue(text);
  item.setOperation(operation);
  request.makeOperations();
  request.addOperations(item);
  return request;
}

// Whether the answer to the query of the appliance's upgrade flag says the
// upgrade is running: a value of the flag that reads "yes" in any case.
bool SaysUpgradeInProgress(PerformRegKeyOperation& answer) {
  CNObjectList* operations = answer.getOperations();
  if (operations == nullptr) return false;
  for (const auto& item : operations->items()) {
    if (!item) continue;
    const CNMessageBase* key = item->getObjectAccessor(RegKeyOperation::kFieldRegKey);
    if (key == nullptr) continue;
    if (key->getstring(RegKey::kFieldSection) != kHoldwright ||
        key->getstring(RegKey::kFieldKeyName) != kUpgradeInProgress ||
        !key->isSet(RegKey::kFieldStringValue))
      continue;
    const std::string value = key->getstring(RegKey::kFieldStringValue);
    if (!value.empty() && ToLowerCase(value) == "yes") return true;
  }
  return false;
}

}  // namespace

bool CKwPatchesUpdateDBClient::SetRegApplFilesSyncInProgress(LocalAndRemClientDetails* partner) {
  const char* tag = "SetRegApplFilesSyncInProgress";
  const long long job = static_cast<long long>(m_jobId);
  if (partner == nullptr) return false;
  const char* remoteName = partner->m_remoteClientName.c_str();

  // Is the appliance's own upgrade running there?
  PerformRegKeyOperation query = OneOperation(kGet, kUpgradeInProgress, nullptr);
  std::string text;
  // A request that cannot be shown in the log is still sent; the exchange
  // says whether it can go on the wire.
  int code = TextForLog(query, text);
  if (code != 0)
    m_evDebug.DebugLvl(tag, 0, job, "Failed serialize set registry operation with error code [%d]",
                       code);
  else
    m_evDebug.DebugLvl(tag, 2, job,
                       "Request check if stratolith upgrade is running on remote cache [%s] = [%s]",
                       remoteName, text.c_str());
  PerformRegKeyOperation answer;
  if (!SendAndRecievePerformRegKeyOperationMsg(partner, &query, &answer)) {
    m_evDebug.DebugLvl(tag, 0, job,
                       "Failed to check if Stratolith Upgrade is in progress on client");
    return false;
  }
  code = TextForLog(answer, text);
  if (code != 0) {
    m_evDebug.DebugLvl(
        tag, 0, job, "Failed serialize set registry operation response with error code [%d]", code);
    return false;
  }
  m_evDebug.DebugLvl(tag, 1, job, "Successfully recieved response = [%s]", text.c_str());
  if (answer.getErrorCode() != 0) {
    m_evDebug.DebugLvl(tag, 1, job,
                       "Request to check if stratolith upgrade is running on remote cache [%s] "
                       "failed with error code [%d], error message [%s]",
                       remoteName, static_cast<int>(answer.getErrorCode()),
                       answer.getErrorString().c_str());
    return false;
  }
  if (SaysUpgradeInProgress(answer)) {
    m_evDebug.DebugLvl(tag, 1, job,
                       "Cannnot set registry key [%s/%s] as stratolith upgrade is in progress "
                       "on remote cache [%s]",
                       kHoldwright, kSyncInProgress, remoteName);
    return false;
  }
  m_evDebug.DebugLvl(tag, 1, job, "Stratolith upgrade is not in progress on remote cache [%s]",
                     remoteName);

  PerformRegKeyOperation set = OneOperation(kSet, kSyncInProgress, "Yes");
  code = TextForLog(set, text);
  if (code != 0)
    m_evDebug.DebugLvl(
        tag, 0, job, "Failed serialize set registry operation request with error code [%d]", code);
  else
    m_evDebug.DebugLvl(tag, 2, job,
                       "Request to set registry key [%s/%s] on remote cache [%s] = [%s]",
                       kHoldwright, kSyncInProgress, remoteName, text.c_str());
  PerformRegKeyOperation setAnswer;
  if (!SendAndRecievePerformRegKeyOperationMsg(partner, &set, &setAnswer)) return false;
  code = TextForLog(setAnswer, text);
  if (code != 0) {
    m_evDebug.DebugLvl(
        tag, 0, job, "Failed serialize set registry operation response with error code [%d]", code);
    return false;
  }
  m_evDebug.DebugLvl(tag, 2, job, "Successfully recieved response = [%s]", text.c_str());
  if (setAnswer.getErrorCode() == 0) {
    m_evDebug.DebugLvl(tag, 1, job,
                       "Successfully set the registry key [%s/%s] to Yes on remote cache [%s]",
                       kHoldwright, kSyncInProgress, remoteName);
    return true;
  }
  m_evDebug.DebugLvl(tag, 0, job,
                     "Failed to set registry key [%s/%s] to Yes on remote client [%s] with error "
                     "[%d:%s]",
                     kHoldwright, kSyncInProgress, remoteName,
                     static_cast<int>(setAnswer.getErrorCode()),
                     setAnswer.getErrorString().c_str());
  return false;
}

bool CKwPatchesUpdateDBClient::DelRegApplFilesSyncInProgress(LocalAndRemClientDetails* partner) {
  const char* tag = "DelRegApplFilesSyncInProgress";
  const long long job = static_cast<long long>(m_jobId);
  if (partner == nullptr) return false;
  const char* remoteName = partner->m_remoteClientName.c_str();

  PerformRegKeyOperation request = OneOperation(kDelete, kSyncInProgress, nullptr);
  std::string text;
  int code = TextForLog(request, text);
  if (code != 0)
    m_evDebug.DebugLvl(tag, 0, job,
                       "Failed serialize delete registry operation with error code [%d]", code);
  else
    m_evDebug.DebugLvl(tag, 2, job,
                       "Request to delete registry key [%s/%s] on remote cache [%s] = [%s]",
                       kHoldwright, kSyncInProgress, remoteName, text.c_str());

  int pauseSec = kFirstDeletePauseSec;
  for (int attempt = 1; attempt <= kDeleteAttempts; ++attempt) {
    if (attempt > 1) {
      // A remote machine that is restarting or busy gets time before the
      // next attempt.
      kwclock::SleepSec(pauseSec);
      pauseSec *= 2;
    }
    m_evDebug.DebugLvl(tag, 2, job, "Attempt [%d] ", attempt);
    PerformRegKeyOperation answer;
    if (!SendAndRecievePerformRegKeyOperationMsg(partner, &request, &answer)) continue;
    code = TextForLog(answer, text);
    if (code != 0) {
      m_evDebug.DebugLvl(tag, 0, job,
                         "Failed serialize delete registry operation response with error code [%d]",
                         code);
      return false;
    }
    m_evDebug.DebugLvl(tag, 2, job, "Recieved respone = [%s]", text.c_str());
    if (answer.getErrorCode() == 0) {
      m_evDebug.DebugLvl(tag, 1, job, "Successfully set registry key [%s/%s] on remote client [%s]",
                         kHoldwright, kSyncInProgress, remoteName);
      return true;
    }
    m_evDebug.DebugLvl(tag, 0, job,
                       "Failed to delete registry key [%s/%s] on remote cache [%s] with error code "
                       "[%d], error message [%s]",
                       kHoldwright, kSyncInProgress, remoteName,
                       static_cast<int>(answer.getErrorCode()), answer.getErrorString().c_str());
  }
  return false;
}
