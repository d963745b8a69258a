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
// text; messages are logged with their values left out.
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

#include "KwPatchesCommon/LocalAndRemClientDetails.h"
#include "KwPatchesCommon/UpdateCache.h"
#include "common/KwStringUtils.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "platform/KwClock.h"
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
// for the log. 0 on success, else the XML layer's error code (the message
// cannot be serialised).
int TextForLog(const CNMessageBase& message, std::string& text) {
  text.clear();
  int code = XMLSerializationSupport::initialize();
  if (code != 0) return code;
  std::unique_ptr<CNMessageBase> copy = KwCopyMessage(message);
  if (!copy) return -1;
  StripValues(*copy);
  code = copy->serialize(text);
  if (code != 0) {
    text.clear();
    return code;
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

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Receiving side

bool CKwPatchesUpdateDBClient::ProcessPerformRegKeyOperations(CNMessageBase* request) {
  const char* tag = "ProcessPerformRegKeyOperations";
  const long long job = static_cast<long long>(m_jobId);

  PerformRegKeyOperation reply;
  reply.setErrorCode(0);
  reply.setErrorString("Success");
  std::string errorText = "Error while processing PerformRegKeyOperation";
  bool errorFlag = false;
  bool status = true;
  KWPlatformInfo registry;
  m_szLastError[0] = '\0';

  // Adds a failure to the error text of the reply.
  auto collect = [&](const std::string& text, int level) {
    errorFlag = true;
    errorText += text;
    m_evDebug.DebugLvl(tag, level, job, "%s", text.c_str());
  };

  std::unique_ptr<CNObjectList> repliedOperations(new CNObjectList(RegKeyOperation::kTag));
  bool valid = false;
  if (request == nullptr) {
    KwSetText(m_szLastError, "Received NULL XML request message");
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    status = false;
  } else if (request->getTagID() != PerformRegKeyOperation::kTag) {
    KwSetText(m_szLastError,
              "Failed to dynamic cast XML request to UpdatePatches::PerformRegKeyOperation: [%s]",
              request->getTagName());
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    status = false;
  } else {
    std::string text;
    int code = TextForLog(*request, text);
    if (code != 0) {
      m_evDebug.DebugLvl(tag, 0, job,
                         "Failed serialize perform registry operation with error code [%d]", code);
      status = false;
    } else {
      m_evDebug.DebugLvl(tag, 2, job, "Request recieved to perform registry operation = [%s]",
                         text.c_str());
      valid = true;
    }
  }

  if (valid) {
    CNObjectList* operations = request->getlistobject(PerformRegKeyOperation::kFieldOperations);
    if (operations != nullptr) {
      for (const auto& item : operations->items()) {
        if (!item || item->getTagID() != RegKeyOperation::kTag) continue;
        RegKeyOperation copy = OperationOf(*item);
        copy.setResult(0);
        RegKey* key = copy.getRegKey();
        const std::string section = key != nullptr ? key->getSection() : std::string();
        const std::string name = key != nullptr ? key->getKeyName() : std::string();
        if (name.empty()) {
          m_evDebug.DebugLvl(tag, 0, job, "Ignoring empty registry key in the request");
          continue;
        }
        const int64_t operation = copy.getOperation();
        const int64_t type = key->getKeyType();
        if (operation != kGet && operation != kSet && operation != kDelete) {
          m_evDebug.DebugLvl(tag, 0, job, "Ignoring invalid registry operation code [%d]",
                             static_cast<int>(operation));
          repliedOperations->push_back(copy);
          continue;
        }
        const char* sec = section.c_str();
        const char* nam = name.c_str();
        if ((operation == kGet || operation == kSet) && type != kIntValue && type != kTextValue) {
          m_evDebug.DebugLvl(tag, 0, job,
                             "Ingoring invalid data type of [%d] for registry key [%s/%s]",
                             static_cast<int>(type), sec, nam);
          repliedOperations->push_back(copy);
          continue;
        }
        if (!MayOperate(section, name, operation, type)) {
          // Nothing is read or written; whatever the peer sent is not echoed.
          key->clearStringValue();
          key->clearIntValue();
          collect("\nRegistry operation " + std::to_string(operation) + " on " + section + "/" +
                      name + " is not served to remote machines",
                  0);
          repliedOperations->push_back(copy);
          continue;
        }
        if (operation == kGet) {
          bool found = false;
          if (type == kIntValue) {
            int value = 0;
            found = registry.getRegInt(sec, nam, &value) == 1;
            if (found) key->setIntValue(value);
          } else {
            std::string value;
            found = registry.getString(sec, nam, &value) == 1;
            if (found) key->setStringValue(value);
          }
          if (found)
            m_evDebug.DebugLvl(tag, 2, job, "Successfully got registry key [%s/%s]", sec, nam);
          else
            m_evDebug.DebugLvl(tag, 2, job, "Failed to get registry key [%s/%s]", sec, nam);
          copy.setResult(1);
          repliedOperations->push_back(copy);
          continue;
        }
        // The set and the delete of the sync flag run in the appliance-sync
        // section, held until this operation is done.
        KwNamedMutex syncSection(kApplianceSyncMutexName);
        if (name == kSyncInProgress) {
          if (!syncSection.lock(kSyncSectionWaitMs)) {
            collect("\nThe appliance sync lock is busy, registry key " + section + "/" + name +
                        " left unchanged",
                    0);
            repliedOperations->push_back(copy);
            continue;
          }
          std::string upgrade;
          if (operation == kSet &&
              registry.getString(kHoldwright, kUpgradeInProgress, &upgrade) == 1 &&
              Lower(upgrade) == "yes") {
            collect("\nCannot set registry key " + section + "/" + name +
                        " as stratolith upgrade is in progress",
                    0);
            repliedOperations->push_back(copy);
            continue;
          }
        }
        if (operation == kSet) {
          int written = 0;
          if (type == kIntValue) {
            written = registry.setRegInt(sec, nam, static_cast<int32_t>(key->getIntValue()));
          } else {
            const std::string value = key->getStringValue();
            written = registry.setString(sec, nam, value.c_str(), value.size() + 1);
          }
          if (written == 1) {
            m_evDebug.DebugLvl(tag, 2, job, "Successfully set registry key [%s/%s]", sec, nam);
            copy.setResult(1);
          } else {
            collect("\nFailed to set registry key " + section + "/" + name, 0);
          }
        } else {
          m_evDebug.DebugLvl(tag, 2, job, "Recieved request to delete reg key [%s/%s]", sec, nam);
          if (registry.deleteField(sec, nam) == 1) {
            m_evDebug.DebugLvl(tag, 2, job, "Successfully deleted registry key [%s/%s]", sec, nam);
            copy.setResult(1);
            if (name == kSyncInProgress) {
              m_evDebug.DebugLvl(tag, 1, job,
                                 "This is the request to delete sSWCacheSyncInProgress key, need "
                                 "to set nSWCacheLastSyncTime");
              const unsigned long long now =
                  static_cast<unsigned long long>(kwclock::NowMs() / 1000);
              if (registry.setLongLong(kHoldwright, kLastSyncTime, now) != 1) {
                collect(std::string("Failed to set registry key [") + kHoldwright + "/" +
                            kLastSyncTime + "]",
                        0);
              } else {
                m_evDebug.DebugLvl(tag, 2, job, "Successfully set registry key [%s/%s]",
                                   kHoldwright, kLastSyncTime);
                m_evDebug.DebugLvl(tag, 2, job,
                                   "Check and set registry [%s/%s] key to Yes if already not set",
                                   kHoldwright, kRemoteCache);
                std::string current;
                bool isYes = false;
                if (registry.getString(kHoldwright, kRemoteCache, &current) == 1) {
                  m_evDebug.DebugLvl(tag, 2, job, "Successfully retrived registry key [%s/%s]",
                                     kHoldwright, kRemoteCache);
                  StripTrailingWhitespace(current);
                  isYes = Lower(current) == "yes";
                }
                if (!isYes) {
                  if (registry.setString(kHoldwright, kRemoteCache, "Yes", 4) == 1)
                    m_evDebug.DebugLvl(tag, 1, job, "Successfully set registry key [%s/%s]",
                                       kHoldwright, kRemoteCache);
                  else
                    collect(std::string("Failed to set registry key [") + kHoldwright + "/" +
                                kRemoteCache + "]",
                            0);
                }
              }
            }
          } else {
            m_evDebug.DebugLvl(tag, 0, job, "Failed to delete registry key [%s/%s]", sec, nam);
            collect("\nFailed to delete registry key " + section + "/" + name, 2);
          }
        }
        repliedOperations->push_back(copy);
      }
    }
    reply.setlistobject(PerformRegKeyOperation::kFieldOperations, *repliedOperations);
  }

  if (!status || errorFlag) {
    reply.setErrorCode(1);
    reply.setErrorString(errorText);
  }

  std::string text;
  int code = TextForLog(reply, text);
  if (code != 0) {
    m_evDebug.DebugLvl(tag, 0, job,
                       "Failed to serialize response for PerformRegKeyOperation with error code "
                       "[%d]",
                       code);
    status = false;
  } else {
    m_evDebug.DebugLvl(tag, 2, job, "PerformRegKeyOperation response is [%s]", text.c_str());
  }

  bool sent = false;
  if (m_pNetwork != nullptr) {
    CTqError error = m_pNetwork->SendXMLMessage(&reply, 0, -1);
    if (error.IsError()) {
      m_evDebug.Error(tag,
                      "Failed in sending response message for [ProcessPerformRegKeyOperations] "
                      "with error [%d:%s]",
                      error.GetErrorCode(), error.AsString().c_str());
    } else {
      sent = true;
    }
    m_pNetwork->Disconnect(-1);
  }
  return status && !errorFlag && sent;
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

  std::unique_ptr<CKwNetwork> session(new (std::nothrow) CKwNetwork());
  if (!session) {
    KwSetText(m_szLastError, "Failed to allocate memory for the session to [%s]",
              partner->m_remoteClientName.c_str());
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    return false;
  }
  const std::string instance = KWPI_Focus::getFocus();
  const unsigned long remoteJob =
      static_cast<unsigned long>(static_cast<uint32_t>(request->getRequesterJobId()));
  std::unique_ptr<CKwPatchesUpdateDBClient> remote(new (std::nothrow) CKwPatchesUpdateDBClient(
      instance.c_str(), partner->m_localHostName.c_str(), 4, partner->m_remoteHostName.c_str(), 4,
      nullptr, 0, session.get(), remoteJob, true));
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

  CNMessageBase* answer = remote->m_pXMLReceiveMsg;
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

}  // namespace

bool CKwPatchesUpdateDBClient::SetRegApplFilesSyncInProgress(LocalAndRemClientDetails* partner) {
  const char* tag = "SetRegApplFilesSyncInProgress";
  const long long job = static_cast<long long>(m_jobId);
  if (partner == nullptr) return false;
  const char* remoteName = partner->m_remoteClientName.c_str();

  // Is the appliance's own upgrade running there?
  PerformRegKeyOperation query = OneOperation(kGet, kUpgradeInProgress, nullptr);
  std::string text;
  int code = TextForLog(query, text);
  if (code != 0) {
    m_evDebug.DebugLvl(tag, 0, job, "Failed serialize set registry operation with error code [%d]",
                       code);
    return false;
  }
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
  CNObjectList* operations = answer.getOperations();
  if (operations != nullptr) {
    for (const auto& item : operations->items()) {
      if (!item) continue;
      const CNMessageBase* key = item->getObjectAccessor(RegKeyOperation::kFieldRegKey);
      if (key == nullptr) continue;
      if (key->getstring(RegKey::kFieldSection) != kHoldwright ||
          key->getstring(RegKey::kFieldKeyName) != kUpgradeInProgress ||
          !key->isSet(RegKey::kFieldStringValue))
        continue;
      const std::string value = key->getstring(RegKey::kFieldStringValue);
      if (!value.empty() && Lower(value) == "yes") {
        m_evDebug.DebugLvl(tag, 1, job,
                           "Cannnot set registry key [%s/%s] as stratolith upgrade is in progress "
                           "on remote cache [%s]",
                           kHoldwright, kSyncInProgress, remoteName);
        return false;
      }
    }
  }
  m_evDebug.DebugLvl(tag, 1, job, "Stratolith upgrade is not in progress on remote cache [%s]",
                     remoteName);

  PerformRegKeyOperation set = OneOperation(kSet, kSyncInProgress, "Yes");
  code = TextForLog(set, text);
  if (code != 0) {
    m_evDebug.DebugLvl(
        tag, 0, job, "Failed serialize set registry operation request with error code [%d]", code);
    return false;
  }
  m_evDebug.DebugLvl(tag, 2, job, "Request to set registry key [%s/%s] on remote cache [%s] = [%s]",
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
  if (code != 0) {
    m_evDebug.DebugLvl(tag, 0, job,
                       "Failed serialize delete registry operation with error code [%d]", code);
    return false;
  }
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
