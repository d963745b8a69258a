// The worker object: who may push files to this machine, and the receiving
// of pushed files.
//
// The Mainhost may always push; so may a machine that the platform reports
// as an active client of this machine's cluster group. Any other peer is
// verified with the Mainhost, which answers with the cache path that the peer
// serves; the answer is kept for 24 hours (host clock) in a process-wide map,
// and the destination of a push must lie under that path. Each question is a
// session of this machine to the Mainhost: a peer the Mainhost refused 10
// times within a minute (host clock) is refused without asking again until
// that minute is over. Paths are compared
// by whole components after "." , ".." and links are resolved, never as
// plain text prefixes: "/cache2" and "/cache/../etc" are not under "/cache".
//
// A receiver decides whether a file may come, resolves the folder where it
// lands, checks the disk space, lets the platform accept the file into that
// very folder (the folder whitelist handed to the platform names the final,
// resolved folder), sets its mode (0600 for installer answer files, 0755 only
// for programs and scripts, 0644 for everything else) and, for a push that names a UNIX user,
// gathers the files in the push's own temporary folder and has the whole set copied to its
// destination as that user when the end marker arrives.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "common/KwFileUtils.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "platform/CTimeStamp.h"
#include "platform/KwClock.h"
#include "platform/KwFd.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/KwMakeUnique.h"
#include "platform/KwPeerLines.h"
#include "platform/KwSafePath.h"

namespace {

// Validity of a trusted-source entry: 24 hours.
const int64_t kTrustedSourceValidityMs = 86400000;
// Verification requests sent to the Mainhost, and the pause after a failure.
const int kVerifySendAttempts = 5;
const int64_t kVerifyRetryPauseMs = 60000;
const uint32_t kTagClientVerifyResp = 0x179b8634;
// The kind of the lines a peer the Mainhost refuses to vouch for causes (its
// refusal and the end of the session that asked), limited a minute as every
// kind of line a peer causes (kwlog::PeerLineDue).
const char kRefusedClientLines[] = "client validation refused";
// The kind of the lines of a peer refused without asking the Mainhost.
const char kUnaskedClientLines[] = "client validation not asked";

// The Mainhost's refusals of one peer a minute (host time) that are asked
// for: every refused request of a peer would otherwise open a session of
// this machine to the Mainhost. Beyond them the peer is refused without
// asking until the minute has passed; a peer the Mainhost vouches for is
// kept as before, and an unreachable Mainhost counts no refusal.
const size_t kMainhostRefusalsPerMinute = 10;
const int64_t kRefusalMinuteMs = 60000;
// Peers whose refusals are kept before the stale ones are dropped.
const size_t kMaxRefusedPeers = 4096;

// Free space a received file needs in the folder's file system.
const unsigned long kMinFreeSpaceKB = 50000;
// Room of the user-name buffer of a receiver (at most 99 characters).
const size_t kUserNameBufferSize = 100;

const int kEventUserCopyFailed = 0x44000011;
const int kEventReceiveFailed = 0x44000156;
const int kEventSeverity = 0x100;

// The text of a fixed field of a transfer record, never read past its room.
std::string FieldText(const char* field) {
  return std::string(field, strnlen(field, KWS_FILEXFER_TEXT_SIZE));
}

// Writes text into a fixed field of a transfer record (all of it cleared
// first). False when it does not fit.
bool SetField(char* field, const std::string& text) {
  if (text.size() >= KWS_FILEXFER_TEXT_SIZE) return false;
  std::memset(field, 0, KWS_FILEXFER_TEXT_SIZE);
  std::memcpy(field, text.data(), text.size());
  return true;
}

std::string SlashForm(const std::string& path) {
  std::string text = path;
  UnixPath(text);
  return text;
}

// True when destination lies under root by whole components, both taken in
// their "/" form, after "." and ".." are resolved and the links inside the
// root are followed (a link that leaves the root does not count as under it).
// Both must be absolute. A destination that is resolved already (its real
// path: no link on it) is compared by its components alone.
bool IsDestinationUnder(const std::string& root, const std::string& destination, bool resolved) {
  std::string rootPath = SlashForm(root);
  std::string path = SlashForm(destination);
  if (rootPath.empty() || rootPath[0] != '/' || path.empty() || path[0] != '/') return false;
  if (resolved) return kwfolder::IsBelow(rootPath, path);
  kwhost::Turned turned;
  return kwhost::TurnFromOutside(rootPath, path, turned);
}

// The folder where a pushed file is to land: the destination in "/" form,
// absolute, without ".." components, with "//" and "." collapsed and the
// part of it that exists resolved to its real path (links followed). False
// with the reason in why.
bool ResolveDestination(const std::string& destination, std::string& resolved, std::string& why) {
  std::string path = SlashForm(destination);
  if (!kwsafe::IsAbsoluteWithoutParent(path, &why)) return false;
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    std::string part = path.substr(pos, next - pos);
    if (!part.empty() && part != ".") parts.push_back(part);
    pos = next + 1;
  }
  // A folder that exists already (most files of a push land in one) is
  // resolved whole; otherwise the longest existing prefix is resolved and the
  // rest are plain names.
  {
    std::string whole;
    for (const std::string& part : parts) whole += "/" + part;
    std::string real;
    if (!whole.empty() && kwfolder::WherePathStands(whole, real)) {
      resolved = real;
      return true;
    }
  }
  // Each longer prefix that exists, where it stands (the library's one
  // resolution of a path).
  size_t existing = 0;
  std::string prefix;
  std::string base = "/";
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string candidate = prefix + "/" + parts[i];
    std::string real;
    if (!kwfolder::WherePathStands(candidate, real)) break;
    prefix = candidate;
    base = real;
    existing = i + 1;
  }
  std::string result = base;
  for (size_t i = existing; i < parts.size(); ++i) {
    if (result.empty() || result.back() != '/') result += "/";
    result += parts[i];
  }
  resolved = result;
  return true;
}

// True for an installer answer file ("<client>-input.xml"): it carries the
// client's installation settings.
bool IsAnswerFileName(const std::string& fileName) {
  static const std::string kAnswerFileEnd = "-input.xml";
  return fileName.size() > kAnswerFileEnd.size() &&
         fileName.compare(fileName.size() - kAnswerFileEnd.size(), kAnswerFileEnd.size(),
                          kAnswerFileEnd) == 0;
}

// The mode a received file gets from its name and first n bytes (head):
// answer files stay private (0600), programs and scripts (ELF binaries and
// files that begin with "#!") are made executable, every other file is not.
mode_t ReceivedFileMode(const std::string& fileName, const unsigned char* head, ssize_t n) {
  bool executable =
      (n >= 2 && head[0] == '#' && head[1] == '!') ||
      (n >= 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F');
  return IsAnswerFileName(fileName) ? 0600 : executable ? 0755 : 0644;
}

// Sets the mode of a received file of folder, never through a link. A file
// that the session placed with that very mode (it tells the first bytes it
// wrote) is left as it is.
bool SetReceivedFileMode(const kwfolder::Folder& folder, const std::string& fileName,
                         const CKwNetwork* session) {
  unsigned char placedHead[4] = {0, 0, 0, 0};
  size_t placedLength = 0;
  unsigned int placedMode = 0;
  if (session != nullptr && session->GetLastPlacedFile(placedHead, placedLength, placedMode) &&
      ReceivedFileMode(fileName, placedHead, static_cast<ssize_t>(placedLength)) == placedMode)
    return true;
  kwio::KwFd fd;
  if (folder.OpenFile(fileName, O_RDONLY | O_NONBLOCK, fd).IsError()) return false;
  unsigned char head[4] = {0, 0, 0, 0};
  ssize_t n = ::read(fd.get(), head, sizeof(head));
  return folder.SetMode(fileName, ReceivedFileMode(fileName, head, n)).IsSuccess();
}

// The fields of the two transfer records that a receiver works on.
struct PushRecord {
  char* fileName;
  char* destDir;
  uint64_t fileSize;
  char* userName;
};

// The folder whitelist handed to the platform: one record naming the folder
// (with a "/" appended when it has none).
std::list<CNSession::kwsClientFolders> MakeWhitelist(const std::string& folder,
                                                     const std::string& clientName) {
  // Built in its place in the list: a copy of the record is a deep copy.
  std::list<CNSession::kwsClientFolders> whitelist(1);
  CNSession::kwsClientFolders& record = whitelist.front();
  record.setClientFoldersText("");
  record.setClientName(clientName);
  CNSession::kwsFolderWhitelist folders;
  folders.addFolders(folder.empty() || folder.back() != '/' ? folder + "/" : folder);
  record.addFolderWhitelist(folders);
  return whitelist;
}

void RaiseEvent(int eventId, const std::vector<std::string>& args = {}) {
  EvEvent::MajorEvent(eventId, 0, kEventSeverity, args);
}

// The trust check of isTrustedSource (resolved: destination is its real
// path, as a receiver resolved it); root (when given) receives the cache
// path the destination was allowed under ("" for a peer that may push
// anywhere: the Mainhost, a client of this machine's cluster group).
bool TrustedFor(CKwPatchesUpdateDBClient& worker, const std::string& destination, bool resolved,
                std::string* root);

// The folder where a pushed file lands, resolved once, in "/" form; the
// trust check judges that very folder, and the record names it from then on.
// root receives the cache path it was allowed under. False (logged) when the
// push is refused.
bool AcceptDestination(CKwPatchesUpdateDBClient& worker, const PushRecord& record, const char* tag,
                       const std::string& peerClient, std::string& folder, std::string& root) {
  EvDebug& log = worker.Log();
  const long long job = static_cast<long long>(worker.JobId());
  std::string destination = FieldText(record.destDir);
  if (destination.empty()) {
    log.DebugLvl(tag, 0, job, "Null or empty dest dir passed, Fatal error");
    return false;
  }
  std::string why;
  if (!ResolveDestination(destination, folder, why)) {
    log.DebugLvl(
        tag, 0, job,
        "Destination folder [%s] from client [%s] is not valid (%s), refusing the file transfer",
        destination.c_str(), peerClient.c_str(), why.c_str());
    return false;
  }
  if (!TrustedFor(worker, folder, true, &root)) {
    log.Debug(tag, "Source/destination verification failed, refusing the file transfer");
    return false;
  }
  if (!SetField(record.destDir, folder)) {
    log.DebugLvl(tag, 0, job, "Destination folder [%s] is too long, refusing the file transfer",
                 folder.c_str());
    return false;
  }
  return true;
}

// Where a push for a UNIX user goes: the folder the sender asked for, the
// temporary cache the file lands in first, and whether it is the last file
// of the push (then the whole set is copied as that user).
struct UserPlacement {
  char userName[kUserNameBufferSize];
  char requestedDestination[KW_TEXT_BUFFER_SIZE];
  char folderBuffer[KW_TEXT_BUFFER_SIZE];
  bool lastFile = false;
};

// Reads the user of the push; with a user, the file is placed in the
// temporary cache (folder and record changed) after the first file has
// checked that the user may write to the destination. False (logged) when
// the push is refused.
bool PlaceForUser(CKwPatchesUpdateDBClient& worker, const PushRecord& record, const char* tag,
                  std::string& fileName, std::string& folder, UserPlacement& placement) {
  EvDebug& log = worker.Log();
  const long long job = static_cast<long long>(worker.JobId());
  size_t userLength = strnlen(record.userName, KWS_FILEXFER_TEXT_SIZE);
  if (userLength >= kUserNameBufferSize) {
    log.DebugLvl(tag, 0, job,
                 "User name of the file transfer is longer than %zu characters, refusing it",
                 kUserNameBufferSize - 1);
    return false;
  }
  std::memset(placement.userName, 0, sizeof(placement.userName));
  std::memcpy(placement.userName, record.userName, userLength);

  std::memset(placement.folderBuffer, 0, sizeof(placement.folderBuffer));
  std::memset(placement.requestedDestination, 0, sizeof(placement.requestedDestination));
  std::memcpy(placement.folderBuffer, folder.c_str(), folder.size() + 1);
  if (placement.userName[0] == '\0') return true;

  placement.lastFile = worker.isLastFile(placement.folderBuffer, &fileName[0]);
  std::memcpy(placement.requestedDestination, placement.folderBuffer,
              sizeof(placement.requestedDestination));
  if (!worker.getTempCache(placement.folderBuffer)) {
    log.DebugLvl(tag, 0, job, "Cannot place the file [%s] for user [%s] in the temporary cache: %s",
                 fileName.c_str(), placement.userName, worker.GetErrorMsg());
    return false;
  }
  folder = placement.folderBuffer;
  SetField(record.destDir, folder);
  if (worker.CheckUserPermission()) {
    log.DebugLvl(tag, 1, job, "Checking if user has write permissions to destination path. ");
    if (!worker.copyToDest(placement.folderBuffer, placement.requestedDestination,
                           placement.userName)) {
      log.DebugLvl(tag, 1, job, "Checking user permissions on destination path failed. ");
      RaiseEvent(kEventUserCopyFailed);
      return false;
    }
    worker.SetCheckUserPermission(false);
  }
  return true;
}

// Lets the platform take the file into the folder (and only there), through
// the folder's handle folderFd. False (logged, event raised) when the file
// did not arrive.
bool ReceiveIntoFolder(CKwPatchesUpdateDBClient& worker, bool newer,
                       kwsFilexferRequest* legacyRequest, kwsFilexferRequest80* newerRequest,
                       const std::string& peerClient, const std::string& localClient,
                       const std::string& folder, int folderFd, const char* tag) {
  EvDebug& log = worker.Log();
  const long long job = static_cast<long long>(worker.JobId());
  std::list<CNSession::kwsClientFolders> whitelist = MakeWhitelist(folder, localClient);
  bool written = false;
  CTqError error;
  if (worker.Network() == nullptr) {
    error = CTqError(CKwNetwork::E_NOT_CONNECTED, "no session");
  } else {
    worker.Network()->LendReceiveFolder(folderFd, folder);
    if (newer)
      error = worker.Network()->PutFileResponseImpersonate(true, newerRequest, peerClient.c_str(),
                                                           &whitelist, -1, written);
    else
      error = worker.Network()->PutFileResponseInternal(true, legacyRequest, peerClient.c_str(),
                                                        nullptr, nullptr, whitelist, -1, written);
    worker.Network()->LendReceiveFolder(-1, std::string());
  }
  if (!error.IsError()) return true;
  if (newer)
    log.DebugLvl(tag, 0, job, "Receive file failed. Error:%s", error.AsString().c_str());
  else
    log.DebugLvl(tag, 0, job, "Receive file failed");
  RaiseEvent(kEventReceiveFailed, {localClient, folder});
  return false;
}

// The folder a pushed file lands in, used only through its handle (a link
// inside its root followed, one leading out refused): a push for a user in
// its staging folder, from the install home the worker holds; else from the
// cache path it was allowed under, taken once here as a root of its own; a peer that may push
// anywhere, from the configured root the folder lies below (the edge, where it arrives). Missing
// folders are made.
CTqError ReachReceiveFolder(const CKwPatchesUpdateDBClient& worker, const UserPlacement& placement,
                            const std::string& root, const std::string& folder,
                            kwfolder::Folder& target) {
  if (placement.userName[0] != '\0')
    return kwfolder::Reach(worker.InstallHomeFolder(), folder, kwfolder::kMake, target);
  if (root.empty()) return kwhost::ReachFromOutside(folder, kwfolder::kMake, target);
  kwfolder::Folder allowed;
  CTqError error = kwhost::HoldRootFromOutside(SlashForm(root), kwfolder::kMake, allowed);
  if (error.IsSuccess()) error = kwfolder::Reach(allowed, folder, kwfolder::kMake, target);
  return error;
}

// One pushed file, for both records (newer: the record of 0x09000702).
bool ReceivePushedFile(CKwPatchesUpdateDBClient& worker, const PushRecord& record, bool newer,
                       kwsFilexferRequest* legacyRequest, kwsFilexferRequest80* newerRequest) {
  const char* tag = newer ? "receivePatchFile80" : "receivePatchFile";
  EvDebug& log = worker.Log();
  const long long job = static_cast<long long>(worker.JobId());

  std::string fileName = FieldText(record.fileName);
  std::string peerClient;
  if (worker.Network() != nullptr) peerClient = worker.Network()->GetRemoteClientName().str();

  std::string folder;
  std::string root;
  if (!AcceptDestination(worker, record, tag, peerClient, folder, root)) return false;
  log.DebugLvl(tag, newer ? 1 : 10, job, "Copying file %s/%s", folder.c_str(), fileName.c_str());

  UserPlacement placement;
  if (!PlaceForUser(worker, record, tag, fileName, folder, placement)) return false;

  kwfolder::Folder target;
  const CTqError reached = ReachReceiveFolder(worker, placement, root, folder, target);
  if (reached.IsError()) {
    if (kwfolder::IsRefusal(reached)) log.DebugLvl(tag, 0, job, "%s", reached.AsString().c_str());
    worker.setLastError("Failed in creating directory [%s].", folder.c_str());
    log.DebugLvl(tag, 0, job, "%s", worker.GetErrorMsg());
    RaiseEvent(kEventReceiveFailed, {log.getClientName(), folder});
    return false;
  }

  unsigned long availableKB = 0;
  if (!worker.CheckDiskSpaceOf(target, placement.folderBuffer, kMinFreeSpaceKB, availableKB) ||
      availableKB < kMinFreeSpaceKB)
    return false;

  std::string path = folder + "/" + fileName;
  if (path.size() >= KW_TEXT_BUFFER_SIZE) {
    log.DebugLvl(tag, 0, job,
                 "Path of the received file [%s] is too long, refusing the file transfer",
                 path.c_str());
    return false;
  }

  // This machine's name, read once for the whitelist and the lines of the file.
  const std::string localClient = log.getClientName();
  if (!ReceiveIntoFolder(worker, newer, legacyRequest, newerRequest, peerClient, localClient,
                         folder, target.Fd(), tag))
    return false;

  if (newer)
    log.DebugLvl(tag, 1, job, "Received patch file [%s/%s], File size [%lld]", folder.c_str(),
                 fileName.c_str(), static_cast<long long>(record.fileSize));
  else
    log.DebugLvl(
        tag, 1, job,
        "Received file [%s/%s], File size [%lld], Source Client [%s], Destination Client [%s]",
        folder.c_str(), fileName.c_str(), static_cast<long long>(record.fileSize),
        peerClient.c_str(), localClient.c_str());

  if (!SetReceivedFileMode(target, fileName, worker.Network()))
    log.DebugLvl(tag, 0, job, "chmod failed on : %s ", path.c_str());

  if (placement.userName[0] != '\0') worker.notePushedFile(path);
  if (placement.lastFile) {
    char source[KW_TEXT_BUFFER_SIZE];
    std::memset(source, 0, sizeof(source));
    std::memcpy(source, path.c_str(), path.size() + 1);
    if (!worker.copyToDest(source, placement.requestedDestination, placement.userName)) {
      log.DebugLvl(tag, 0, job, "Copying patchfiles from local cache to destination failed. ");
      RaiseEvent(kEventUserCopyFailed);
      return false;
    }
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Trust

namespace {

// The answer kept for a peer verified earlier: true when it is fresh and
// destination lies under its cache path. An entry that has expired or does
// not cover destination is removed, so that the Mainhost is asked again;
// with onlyWhenAllowed, such an entry is left as it is and nothing is logged
// (a look that answers only "allowed" or "not known").
bool AllowedByCachedAnswer(CKwPatchesUpdateDBClient& worker, const std::string& clientName,
                           const std::string& destination, bool resolved, std::string* root,
                           bool onlyWhenAllowed = false) {
  const char* tag = "isTrustedSource";
  const long long job = static_cast<long long>(worker.JobId());
  EvDebug& log = worker.Log();
  auto& clients = CKwPatchesUpdateDBClient::sm_TrustedSourceClients;
  // The entry is copied under the lock and judged outside it: the judgement
  // looks at the file system, and every receiving session asks.
  CKwPatchesUpdateDBClient::tRemoteSourceContent entry;
  {
    KwCriticalSectionLock lock(&CKwPatchesUpdateDBClient::sm_TrustedSourceMapCS);
    auto found = clients.find(clientName);
    if (found == clients.end()) return false;
    entry = found->second;
  }
  // Removes the entry judged, unless another session has replaced it meanwhile.
  auto erase = [&]() {
    KwCriticalSectionLock lock(&CKwPatchesUpdateDBClient::sm_TrustedSourceMapCS);
    auto found = clients.find(clientName);
    if (found != clients.end() &&
        found->second.m_timeStamp.AsSystemTime() == entry.m_timeStamp.AsSystemTime() &&
        found->second.m_cachePath == entry.m_cachePath)
      clients.erase(found);
  };
  CTimeStamp now = CTimeStamp::Now();
  CTimeInterval elapsed = now - entry.m_timeStamp;
  const bool fresh = elapsed < CTimeInterval::FromMilliseconds(kTrustedSourceValidityMs);
  const bool allowed = fresh && (destination.empty() ||
                                 IsDestinationUnder(entry.m_cachePath, destination, resolved));
  if (allowed && root != nullptr) *root = entry.m_cachePath;
  if (onlyWhenAllowed && !allowed) return false;
  log.DebugLvl(
      tag, 10, job,
      "Client [%s] cache path [%s] is found in trusted source of time [%lld]ms, current time "
      "[%lld]ms, time taken [%lld]ms",
      clientName.c_str(), entry.m_cachePath.c_str(),
      static_cast<long long>(entry.m_timeStamp.AsSystemTime()),
      static_cast<long long>(now.AsSystemTime()), static_cast<long long>(elapsed.AsMilliseconds()));
  if (allowed) {
    log.DebugLvl(tag, 10, job,
                 "The remote client [%s] was cached as trusted source, allowing the file transfer",
                 clientName.c_str());
    return true;
  }
  if (fresh)
    log.Debug(tag,
              "Destination Path [%s] from client [%s] is not a valid path, removing it and "
              "continuing to check with Mainhost",
              destination.c_str(), clientName.c_str());
  else
    log.DebugLvl(tag, 10, job, "Cached entry timed out for remote client [%s], removing it",
                 clientName.c_str());
  erase();
  return false;
}

// The Mainhost's refusals by peer (client name) in the current minute.
struct Refusals {
  int64_t start = 0;  // host time, ms
  size_t count = 0;
};

std::mutex g_refusalsMu;
std::map<std::string, Refusals>& RefusalsByPeer() {
  static auto* refusals = new std::map<std::string, Refusals>();
  return *refusals;
}

// True when the Mainhost refused clientName kMainhostRefusalsPerMinute times
// in the current minute: it is not asked again before the minute is over.
bool RefusedTooOftenLately(const std::string& clientName) {
  const int64_t now = kwclock::NowMs();
  std::lock_guard<std::mutex> lock(g_refusalsMu);
  auto& refusals = RefusalsByPeer();
  auto found = refusals.find(clientName);
  if (found == refusals.end()) return false;
  if (now - found->second.start >= kRefusalMinuteMs) {
    refusals.erase(found);
    return false;
  }
  return found->second.count >= kMainhostRefusalsPerMinute;
}

void CountRefusal(const std::string& clientName) {
  const int64_t now = kwclock::NowMs();
  std::lock_guard<std::mutex> lock(g_refusalsMu);
  auto& refusals = RefusalsByPeer();
  if (refusals.size() >= kMaxRefusedPeers) {
    for (auto it = refusals.begin(); it != refusals.end();)
      it = now - it->second.start >= kRefusalMinuteMs ? refusals.erase(it) : std::next(it);
    if (refusals.size() >= kMaxRefusedPeers) refusals.clear();
  }
  Refusals& peer = refusals[clientName];
  if (peer.count == 0 || now - peer.start >= kRefusalMinuteMs) {
    peer.start = now;
    peer.count = 0;
  }
  ++peer.count;
}

void ForgetRefusals(const std::string& clientName) {
  std::lock_guard<std::mutex> lock(g_refusalsMu);
  RefusalsByPeer().erase(clientName);
}

// Ends the session that asked the Mainhost about a peer it refused to vouch
// for, as the verifier's destruction would; its line ("Sending disconnect
// request.") counts among the lines that peer causes.
void EndVerifierSession(CKwPatchesUpdateDBClient& verifier, EvDebug& log, const char* tag,
                        const std::string& peer) {
  if (!verifier.ownsSession() || !verifier.Network()->IsConnectionGood()) return;
  if (kwlog::PeerLineDue(log, tag, peer, kRefusedClientLines))
    verifier.SendDisConnectReq();
  else
    verifier.Network()->Disconnect(-1);
}

// Asks the Mainhost which cache path the peer clientName serves (a new
// session of this machine to the Mainhost, five attempts a minute apart).
// false when it cannot be asked or gives no usable answer.
bool AskMainhostForCachePath(CKwPatchesUpdateDBClient& worker, KWPlatformInfo& platform,
                             const std::string& clientName, std::string& cachePath) {
  const char* tag = "isTrustedSource";
  const long long job = static_cast<long long>(worker.JobId());
  EvDebug& log = worker.Log();
  char mainhost[KW_TEXT_BUFFER_SIZE];
  std::memset(mainhost, 0, sizeof(mainhost));
  if (platform.findMainhostHostNameMangled(mainhost, sizeof(mainhost)) != 1 ||
      mainhost[0] == '\0') {
    log.Debug(tag, "Cannot find Mainhost Host name.");
    return false;
  }
  char localHost[KW_TEXT_BUFFER_SIZE];
  std::memset(localHost, 0, sizeof(localHost));
  if (platform.getClientHostName(platform.getPhysicalMachine(), localHost, sizeof(localHost)) !=
          1 ||
      localHost[0] == '\0') {
    log.Debug(tag, "Cannot get local client Host name.");
    return false;
  }

  std::unique_ptr<CKwPatchesUpdateDBClient> verifier =
      kw::MakeUniqueNoThrow<CKwPatchesUpdateDBClient>(KWPI_Focus::getFocus().c_str(), localHost, 4,
                                                      mainhost, 1, nullptr, 0, nullptr, 0, true);
  if (verifier == nullptr) {
    log.Debug(tag, "Failed to allocate memory for the Mainhost request.");
    return false;
  }

  UpdatePatches::ClientVerifyReq request;
  request.setClientName(clientName);
  log.DebugLvl(tag, 10, job, "Remote source name [%s] needs to be validated.", clientName.c_str());

  bool sent = false;
  for (int attempt = 1; attempt <= kVerifySendAttempts; ++attempt) {
    if (verifier->SendRequestToMH(&request)) {
      sent = true;
      break;
    }
    log.Debug(tag, "Failed to send out RC validation request [%d]. Retryng it in 1 minute..",
              attempt);
    TQSLEEP_InTeRnAl(kVerifyRetryPauseMs);
  }
  if (!sent) return false;

  std::unique_ptr<CNMessageBase> answer;
  bool receivedOk = verifier->ReceiveResponse(answer);
  if (!receivedOk || answer == nullptr) {
    log.Debug(tag, "Failed to receive the expected response.");
    return false;
  }
  if (answer->getTagID() != kTagClientVerifyResp) {
    log.Debug(tag, "Error: Dynamic cast of receive object failed.");
    return false;
  }
  UpdatePatches::ClientVerifyResp response(*answer);
  if (response.isSetErrorCode() && static_cast<int32_t>(response.getErrorCode()) != 0) {
    CountRefusal(clientName);
    // The peer may ask again and again, each time refused: its lines are
    // written within their limit, the rest counted.
    std::string peer;
    if (worker.Network() != nullptr) worker.Network()->GetPeerName(peer);
    if (kwlog::PeerLineDue(log, tag, peer, kRefusedClientLines))
      log.Debug(tag, "Failed to validate the client [%s]. ErrorCode=%d, ErrorMsg=%s",
                clientName.c_str(), static_cast<int32_t>(response.getErrorCode()),
                response.getErrorText().c_str());
    EndVerifierSession(*verifier, log, tag, peer);
    return false;
  }
  if (!response.isSetCachePath() || response.getCachePath().empty()) {
    log.Debug(tag, "Cannot get valid cache path from Mainhost.");
    return false;
  }
  cachePath = response.getCachePath();
  return true;
}

}  // namespace

bool CKwPatchesUpdateDBClient::isTrustedSource(std::string destination) {
  return TrustedFor(*this, destination, false, nullptr);
}

namespace {

bool TrustedFor(CKwPatchesUpdateDBClient& worker, const std::string& destination, bool resolved,
                std::string* root) {
  const char* tag = "isTrustedSource";
  const long long job = static_cast<long long>(worker.JobId());
  CKwNetwork* const m_pNetwork = worker.Network();
  EvDebug& m_evDebug = worker.Log();

  if (m_pNetwork == nullptr) {
    m_evDebug.Debug(tag, "Cannot find remote client name from the incoming request.");
    return false;
  }
  if (root != nullptr) root->clear();
  if (m_pNetwork->IsPeerMH()) {
    m_evDebug.DebugLvl(tag, 10, job, "Source is Mainhost, allowing the file transfer");
    return true;
  }

  std::string clientName = m_pNetwork->GetRemoteClientName().str();
  if (clientName.empty()) {
    m_evDebug.Debug(tag, "Cannot find remote client name from the incoming request.");
    return false;
  }

  // A peer the Mainhost vouched for lately, pushing under the cache path it
  // serves (every file of a push after the first): allowed as below, without
  // reading the registry.
  if (AllowedByCachedAnswer(worker, clientName, destination, resolved, root, true)) return true;

  KWPlatformInfo platform;
  if (platform.isClusterGroupClientActive(clientName.c_str()) != 0) {
    m_evDebug.DebugLvl(tag, 10, job,
                       "Remote peer is the same as local one [%s], skipping the check",
                       clientName.c_str());
    return true;
  }

  if (AllowedByCachedAnswer(worker, clientName, destination, resolved, root)) return true;

  if (RefusedTooOftenLately(clientName)) {
    std::string peer;
    m_pNetwork->GetPeerName(peer);
    if (kwlog::PeerLineDue(m_evDebug, tag, peer, kUnaskedClientLines))
      m_evDebug.Debug(tag,
                      "The Mainhost refused client [%s] %zu times within a minute, refusing it "
                      "without asking again",
                      clientName.c_str(), kMainhostRefusalsPerMinute);
    return false;
  }
  std::string cachePath;
  if (!AskMainhostForCachePath(worker, platform, clientName, cachePath)) return false;
  ForgetRefusals(clientName);
  {
    CKwPatchesUpdateDBClient::tRemoteSourceContent content;
    content.m_timeStamp = CTimeStamp::Now();
    content.m_cachePath = cachePath;
    KwCriticalSectionLock lock(&CKwPatchesUpdateDBClient::sm_TrustedSourceMapCS);
    CKwPatchesUpdateDBClient::sm_TrustedSourceClients[clientName] = content;
  }
  m_evDebug.DebugLvl(tag, 10, job, "Adding client name [%s], cache path [%s] into the map",
                     clientName.c_str(), cachePath.c_str());

  if (!destination.empty() && !IsDestinationUnder(cachePath, destination, resolved)) {
    m_evDebug.Debug(tag, "Current destination path [%s] is not allowed, installation path [%s].",
                    destination.c_str(), cachePath.c_str());
    return false;
  }
  if (root != nullptr) *root = cachePath;
  if (destination.empty())
    m_evDebug.DebugLvl(tag, 10, job, "Allowing for the use");
  else
    m_evDebug.DebugLvl(tag, 10, job, "Correct cache path found [%s] as requested.",
                       destination.c_str());
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Receivers

bool CKwPatchesUpdateDBClient::receivePatchFile(kwsFilexferRequest* request) {
  if (request == nullptr) {
    m_evDebug.DebugLvl("receivePatchFile", 0, static_cast<long long>(m_jobId),
                       "Null or empty dest dir passed, Fatal error");
    return false;
  }
  PushRecord record{request->fileName, request->destDir, request->fileSize, request->userName};
  return ReceivePushedFile(*this, record, false, request, nullptr);
}

bool CKwPatchesUpdateDBClient::receivePatchFile80(kwsFilexferRequest80* request) {
  if (request == nullptr) {
    m_evDebug.DebugLvl("receivePatchFile80", 0, static_cast<long long>(m_jobId),
                       "Null or empty dest dir passed, Fatal error");
    return false;
  }
  m_jobId = request->jobId;
  PushRecord record{request->fileName, request->destDir, request->fileSize, request->userName};
  return ReceivePushedFile(*this, record, true, nullptr, request);
}
