// The worker object: messages of the legacy remote service-pack update
// family that a client serves (the package check and the space check) or
// sends to the Mainhost (the cache sync request and the update summary), and
// the clean-up of a day-old package folder.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <new>
#include <string>
#include <vector>

#include "common/KwFileUtils.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "platform/KwClock.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/KwSafePath.h"

namespace {

const char kMHLibraryKey[] = "sLNPATCHUPDATESERVER";
const char kMHEntryKey[] = "sLPREMOTEUPDATEMSGHANDLER";

const int kSpaceEnough = 0;
const int kSpaceShort = 1;
const int kSpaceUnknown = 2;

const int kSummaryRefused = 1;
const int kSummaryUpdatesAvailable = 100;

// Room of the caller's error-text buffer of requestSyncUpWithMH.
const size_t kSyncErrorTextSize = 1024;
// Size of one package-id text of the package-check reply.
const size_t kPackageIdTextSize = 32;

// The worker's session is replaced by a new one of its own for a request
// to the Mainhost.
bool ReplaceSession(CKwPatchesUpdateDBClient& worker) {
  if (worker.ownsSession() && worker.Network()->IsConnectionGood()) worker.disconnect();
  worker.dropSession();
  if (!worker.startOwnSession()) return false;
  worker.Network()->SetSubSystemId(REMOTESPUPDATE_ID);
  return true;
}

// The reply record of the last legacy exchange when it is the expected one.
template <class Record>
Record* ReplyRecord(CKwPatchesUpdateDBClient& worker, uint32_t replyId) {
  if (!worker.ReceiveBuffer().hasRecord() || worker.ReceiveBuffer().getRecordMsgId() != replyId)
    return nullptr;
  return static_cast<Record*>(worker.ReceiveBuffer().getDataBuffer());
}

// A destination folder from a peer is measured where it exists: at its
// nearest ancestor that can be reached (reached where the peer's path
// arrives, and held), so that nothing is created for the request.
bool NearestExistingFolder(const std::string& folder, std::string& existing,
                           kwfolder::Folder& held) {
  if (folder.empty() || folder[0] != '/') return false;
  std::string path = kwsafe::NormalizeLexically(folder);
  for (;;) {
    if (kwhost::ReachFromOutside(path, kwfolder::kNone, held).IsSuccess()) {
      existing = path;
      return true;
    }
    if (path == "/") return false;
    size_t slash = path.rfind('/');
    path = slash == 0 ? std::string("/") : path.substr(0, slash);
  }
}

}  // namespace

bool CKwPatchesUpdateDBClient::CheckForPackage(KWSP_UpdatePackageCheckReq* /*request*/) {
  m_sendMsgId = KWSP_UPDATEPACKAGECHECK_RSP;
  setupSendData();
  KWSP_UpdatePackageCheckRsp* reply =
      static_cast<KWSP_UpdatePackageCheckRsp*>(m_sendBuf.getDataBuffer());

  std::string focus = KWPI_Focus::getFocus();
  std::list<int> packages;
  GetInstalledPlatforms(&focus[0], packages);

  char noPackages[] = "Client is not able to identify installed gackages";
  char packageList[] = "Sending package list";
  // The reply points into these until it is sent.
  std::vector<KWSP_PackageInfo> records;
  std::vector<char> texts;
  if (packages.empty()) {
    reply->status = 1;
    reply->message = noPackages;
  } else {
    size_t count = packages.size();
    records.resize(count);
    texts.assign(count * kPackageIdTextSize, '\0');
    size_t i = 0;
    for (int id : packages) {
      char* text = &texts[i * kPackageIdTextSize];
      std::snprintf(text, kPackageIdTextSize, "%d", id);
      records[i].packageId = text;
      ++i;
    }
    reply->status = 0;
    reply->message = packageList;
    reply->count = static_cast<uint32_t>(count);
    reply->packages = records.data();
  }

  if (m_pNetwork != nullptr) m_pNetwork->SendXDRMessage(m_sendMsgId, m_sendBuf, 0, -1);

  reply->message = nullptr;
  reply->packages = nullptr;
  reply->count = 0;
  return true;
}

bool CKwPatchesUpdateDBClient::CheckForSpace(KWSP_UpdateSpaceCheckReq* request) {
  const char* tag = "[CheckForSpace]";
  const long long job = static_cast<long long>(m_jobId);

  m_sendMsgId = KWSP_UPDATESPACECHECK_RSP;
  setupSendData();
  KWSP_UpdateSpaceCheckRsp* reply =
      static_cast<KWSP_UpdateSpaceCheckRsp*>(m_sendBuf.getDataBuffer());
  reply->status = kSpaceEnough;
  reply->availableSpace = 0;

  auto send = [&]() {
    if (m_pNetwork != nullptr) m_pNetwork->SendXDRMessage(m_sendMsgId, m_sendBuf, 0, -1);
  };

  unsigned long required =
      request != nullptr ? static_cast<unsigned long>(request->requiredSpace) : 0;
  m_evDebug.DebugLvl(tag, 10, job,
                     "Checking if required space [%lu] KB is available on the machine", required);

  if (request == nullptr || request->destDir == nullptr || request->destDir[0] == '\0') {
    m_evDebug.DebugLvl(tag, 0, job, "Null dest dir passed,Fatal error");
    reply->status = kSpaceUnknown;
    send();
    return false;
  }

  std::string folder = request->destDir;
  UnixPath(folder);

  std::string measured;
  bool checked = false;
  unsigned long available = 0;
  kwfolder::Folder measuredFolder;
  if (!NearestExistingFolder(folder, measured, measuredFolder)) {
    m_evDebug.DebugLvl(tag, 0, job, "Folder [%s] is not an absolute path on this machine",
                       folder.c_str());
  } else {
    if (measured != kwsafe::NormalizeLexically(folder))
      m_evDebug.DebugLvl(tag, 10, job, "Folder [%s] does not exist yet, measuring [%s]",
                         folder.c_str(), measured.c_str());
    // Measured through the handle of the folder reached above.
    checked = CheckDiskSpaceOf(measuredFolder, measured.c_str(), required, available);
  }

  if (checked && required <= available) {
    m_evDebug.DebugLvl(tag, 1, job, "nvAvailableSpace: %lu", available);
    reply->availableSpace = available;
    m_evDebug.DebugLvl(tag, 10, job,
                       "This machine has enough space avilable to install updates/software");
    send();
    return true;
  }
  if (!checked) {
    m_evDebug.DebugLvl(tag, 0, job, "Failed to check disk space");
    reply->status = kSpaceUnknown;
    available = 0;
  } else {
    m_evDebug.DebugLvl(
        tag, 0, job,
        "Not enough Disk Space avilable on [%s], Minimum of [%lu] KB space is required, and "
        "currently [%lu] KB is available",
        folder.c_str(), required, available);
    reply->status = kSpaceShort;
  }
  reply->availableSpace = available;
  send();
  return false;
}

bool CKwPatchesUpdateDBClient::requestSyncUpWithMH(char* errorText) {
  const char* tag = "::requestSyncUpWithMH";

  setupSendData();
  setupReceiveData();
  KWSP_CacheSyncReq* request = static_cast<KWSP_CacheSyncReq*>(m_sendBuf.getDataBuffer());
  request->text = nullptr;
  request->number = 0;

  m_strLibraryKey = kMHLibraryKey;
  m_strEntryKey = kMHEntryKey;
  m_msgFamilyBase = REMOTESPUPDATE_ID;
  m_sendMsgId = KWSP_CACHESYNC_REQ;
  m_receiveMsgId = KWSP_CACHESYNC_RSP;
  if (!ReplaceSession(*this)) return false;

  if (!networkOperations()) return false;
  KWSP_CacheSyncRsp* reply = ReplyRecord<KWSP_CacheSyncRsp>(*this, KWSP_CACHESYNC_RSP);
  if (reply == nullptr) {
    m_evDebug.DebugLvl(tag, 0, static_cast<long long>(m_jobId),
                       "Received no cache sync reply from Mainhost");
    return false;
  }
  if (reply->status == 0) return true;
  if (reply->message != nullptr) {
    if (errorText != nullptr) {
      std::strncpy(errorText, reply->message, kSyncErrorTextSize - 1);
      errorText[kSyncErrorTextSize - 1] = '\0';
    }
    m_evDebug.DebugLvl(tag, 0, static_cast<long long>(m_jobId), "%s", reply->message);
  }
  return false;
}

bool CKwPatchesUpdateDBClient::updateDBOnRemoteMH(NameValList* updates, int jobId, int jobStatus,
                                                  int number, const char* text) {
  setupSendData();
  setupReceiveData();

  if (!m_localHost) {
    char host[KW_TEXT_BUFFER_SIZE + 1] = {};
    KWPlatformInfo platform;
    platform.getClientHostName(platform.getPhysicalMachine(), host, sizeof(host));
    m_localHost = host;
  }
  std::string clientName;
  {
    KWPlatformInfo platform;
    clientName = platform.getClientNameFromHostName(m_localHost->c_str());
    if (clientName.size() > KW_TEXT_BUFFER_SIZE) clientName.resize(KW_TEXT_BUFFER_SIZE);
  }
  std::string textCopy = text != nullptr ? text : "";

  KWSP_LocalSPDataRsp* request = static_cast<KWSP_LocalSPDataRsp*>(m_sendBuf.getDataBuffer());
  request->jobId = jobId;
  request->jobStatus = jobStatus;
  request->number = number;
  request->text = text != nullptr ? &textCopy[0] : nullptr;
  request->localHost = &(*m_localHost)[0];
  request->clientName = &clientName[0];

  // The entries: the first count records of the list (never more than it holds).
  uint32_t count = 0;
  std::vector<KWSP_PlatformPatchInfo> entries;
  if (updates != nullptr) {
    count = static_cast<uint32_t>(updates->count & 0xffffffffu);
    count = static_cast<uint32_t>(std::min<size_t>(count, updates->entries.size()));
    entries.resize(count);
    uint32_t i = 0;
    for (NameVal* pair : updates->entries) {
      if (i == count) break;
      if (pair != nullptr) {
        entries[i].name = &pair->name[0];
        entries[i].value = &pair->value[0];
      }
      ++i;
    }
  }
  request->count = count;
  request->entries = count != 0 ? entries.data() : nullptr;
  request->secondArray = nullptr;

  m_strLibraryKey = kMHLibraryKey;
  m_strEntryKey = kMHEntryKey;
  m_msgFamilyBase = REMOTESPUPDATE_ID;
  m_sendMsgId = KWSP_LOCALSPDATA_RSP;
  m_receiveMsgId = KWSP_UPDATESTATUS_RSP;

  bool delivered = ReplaceSession(*this) && networkOperations();
  KWSP_UpdateStatusRsp* reply =
      delivered ? ReplyRecord<KWSP_UpdateStatusRsp>(*this, KWSP_UPDATESTATUS_RSP) : nullptr;
  bool result = false;
  if (reply != nullptr) {
    result = reply->status != kSummaryRefused;
    // What the Mainhost said about updates waiting for this client; a
    // failed exchange leaves the last answer in place.
    KWPlatformInfo platform;
    platform.setNumber("UpdateFlags", "UpdatesAvailableForInstall",
                       reply->status == kSummaryUpdatesAvailable ? 1 : 0);
  }

  request->entries = nullptr;
  request->count = 0;
  request->secondArray = nullptr;
  request->text = nullptr;
  request->localHost = nullptr;
  request->clientName = nullptr;
  return result;
}

std::string CKwPatchesUpdateDBClient::FolderAboveHome(const std::string& home) {
  std::string parent = home;
  const size_t slash = parent.rfind('/');
  // A home named without a '/' lies in the working folder.
  if (slash == std::string::npos && !home.empty())
    parent = ".";
  else if (slash != std::string::npos)
    parent.resize(slash);
  // A home directly below "/" has "/" above it, held as any folder is.
  if (parent.empty()) parent = "/";
  return parent;
}

bool CKwPatchesUpdateDBClient::DeleteUpgradePackages() {
  const char* tag = "::DeleteUpgradePackages";

  char home[KW_TEXT_BUFFER_SIZE];
  std::memset(home, 0, sizeof(home));
  KWPlatformInfo platform;
  if (platform.getString("Base", "dVESPERAHOME", home) != 1) {
    m_evDebug.Debug(tag, "Failed to get Orvanta Home for client");
    return false;
  }
  // The folder above the home is the one this worker took hold of with the
  // home, from this same setting (HoldInstallHome), as a root of its own: the
  // removal below starts from its handle, never from its name again.
  HoldInstallHome(home);
  const kwfolder::Folder& held = m_aboveHome;
  const std::string parent = FolderAboveHome(home);
  const CTqError& taken = m_aboveHomeTaken;
  const std::string folder = parent == "/" ? "/KWMedia" : parent + "/KWMedia";

  // Looked at through its handle, reached from the folder held.
  struct stat st;
  kwfolder::Folder media;
  if (taken.IsError() || held.Child("KWMedia", kwfolder::kNone, media).IsError() ||
      ::fstat(media.Fd(), &st) != 0) {
    m_evDebug.Debug(tag, "Unable to stat %s", folder.c_str());
    return false;
  }
  media.Close();
  long long now = kwclock::NowMs() / 1000;
  if (static_cast<long long>(st.st_mtime) + 86400 < now) {
    m_evDebug.DebugLvl(tag, 10, static_cast<long long>(m_jobId),
                       "Deleting old package directory from cache [ %s ]", folder.c_str());
    // Removed from the handle of the folder above the install home.
    std::string error;
    if (taken.IsError() || !DeleteDirBelow(held, folder, error)) {
      m_evDebug.Debug(tag, "Unable to delete dir [ %s ]", folder.c_str());
      return false;
    }
  }
  return true;
}
