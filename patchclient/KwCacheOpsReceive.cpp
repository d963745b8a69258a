// The receiving cache's side of the cache-operation protocol: the inventory
// of this cache (opcode 5), the deletion of listed files (7, 9) and of
// obsolete feature-release folders (10), and the rename of the highest
// feature-release folder (UpdatePatches::RenameSPDirReq).
//
// A request names the cache it works on; it is served only when that cache
// is this host's configured software-cache root itself (resolved: "..",
// "." and links are followed before the comparison). Names in the lists are
// relative to their folders and never hold ".." (the cache reader refuses
// them one by one); an obsolete folder must be KWMedia/<release>/SP<n>_<n>_R<n>
// under the root; a rename's folder must lie under the root and its new name
// must be a feature-release folder name, and the rename is done inside a
// handle of that folder reached from the cache root (a link swapped in after
// the check is followed while it stays inside the cache; one leading out
// refuses the request with its line; a folder that is missing, a file in its
// place or a folder that cannot be listed moves nothing and answers
// success). The path under which the Mainhost
// knows this cache is written to the registry only when the Mainhost asks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <regex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "KwPatchesCommon/UpdateCache.h"
#include "KwPatchesCommon/UpdateCacheGuards.h"
#include "KwPatchesCommon/UpdateCacheUtil.h"
#include "common/KwCacheNaming.h"
#include "common/KwFileUtils.h"
#include "common/KwOSTypes.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwCacheOps.h"
#include "platform/CKwNetwork.h"
#include "platform/KWInstallAccess.h"
#include "platform/KwClock.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/KwMemoryBudget.h"
#include "platform/KwPeerLines.h"
#include "platform/KwSafePath.h"

namespace {

using UpdatePatches::CacheOpReq;

const char kSoftwareCache[] = "SoftwareCache";
const char kRemoteCachePathValue[] = "sRemoteCachePath";
const char kInventoryFailure[] = "Could not get file-checksum information for update cache files";

std::string CachePathOf(const CacheOpReq& request) {
  const UpdatePatches::RemClientInfo* client = request.getRemClientInfo();
  return client != nullptr ? client->getCachePath() : std::string();
}

std::string MangledNameOf(const CacheOpReq& request) {
  const UpdatePatches::RemClientInfo* client = request.getRemClientInfo();
  return client != nullptr ? client->getMangledName() : std::string();
}

bool FlagSet(const CNMessageBase& message, uint32_t field) {
  return message.isSet(field) && message.getint64(field) != 0;
}

// The relative part of an obsolete folder of a request, checked by its text:
// the folder (absolute, under root, or relative to root) must be
// KWMedia/<name of a release with a media tree>/SP<n>_<n>_R<n>. The
// folder's normalised path goes into folder.
bool CheckObsoleteFolder(const std::string& root, std::string text, std::string& folder,
                         std::string& why) {
  UnixPath(text);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text.empty()) {
    why = "it is empty";
    return false;
  }
  if (kwsafe::HasParentComponent(text)) {
    why = "it holds \"..\"";
    return false;
  }
  // By its text alone: the deleter reaches the folder from the root's
  // handle, so no link is resolved here.
  const std::string resolved =
      kwsafe::NormalizeLexically(text[0] == '/' ? text : root + "/" + text);
  if (resolved.size() <= root.size() + 1 || resolved.compare(0, root.size(), root) != 0 ||
      resolved[root.size()] != '/') {
    why = "it is not below the software cache";
    return false;
  }
  const std::string relative = resolved.substr(root.size() + 1);
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    parts.push_back(relative.substr(start, end - start));
    start = end + 1;
  }
  if (parts.size() != 3 || parts[0] != "KWMedia" || !IsFeatureReleaseFolderName(parts[2])) {
    why = "it is not KWMedia/<release>/SP<n>_<n>_R<n> of the software cache";
    return false;
  }
  if (GetRelIdFromName(parts[1]) < 16) {
    why = "[" + parts[1] + "] is not a release with feature release folders";
    return false;
  }
  folder = resolved;
  return true;
}

// The root a request's gate held (turned), lent to the gate of another path
// of the request: named by where it stood when the gate turned it, as a
// hold of that text would name it; not open when the gate found it missing
// (a path below it then taken by its text, as such a hold would take it).
kwhost::RootHold GateRoot(const kwhost::Turned& turned) {
  kwhost::RootHold hold;
  hold.named = turned.resolved;
  if (turned.root) hold.folder = kwfolder::Folder::View(turned.root.Fd(), turned.resolved);
  return hold;
}

}  // namespace

bool KwIsThisHostsCacheRoot(const kwhost::RootHold& cacheRoot, const std::string& path,
                            kwhost::Turned& turned, std::string& why) {
  std::string text = path;
  UnixPath(text);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return KwTurnThisHostsCacheRoot(cacheRoot, text, turned, why);
}

bool KwTurnThisHostsCacheRoot(const kwhost::RootHold& cacheRoot, const std::string& text,
                              kwhost::Turned& turned, std::string& why) {
  const std::string& root = cacheRoot.named;
  if (!root.empty() && root[0] == '/' && (text.empty() || text[0] != '/')) {
    // A relative path would be read relative to the working folder.
    why = "path [" + text + "] is not an absolute path";
    return false;
  }
  // The one turning of the request's path, below the root its owner holds:
  // that very folder is what the request works in.
  std::string error;
  if (!kwhost::TurnBelowRoot(cacheRoot, text, turned, &error)) {
    why = error.empty() ? "path [" + text + "] is not under [" + root + "]" : error;
    return false;
  }
  if (!turned.relative.empty()) {
    // Where the root stands: the path's resolved text without the part
    // below the root.
    const std::string below = "/" + turned.relative;
    const std::string& resolved = turned.resolved;
    const bool ends = resolved.size() > below.size() &&
                      resolved.compare(resolved.size() - below.size(), below.size(), below) == 0;
    const std::string resolvedRoot = ends ? resolved.substr(0, resolved.size() - below.size())
                                          : kwsafe::NormalizeLexically(root);
    why = "it is a folder inside the software cache [" + resolvedRoot + "], not the cache itself";
    return false;
  }
  KwPathGatePassed(turned.resolved);
  return true;
}

bool KwIsNewFeatureReleaseName(const std::string& name) {
  if (name.size() > 64) return false;
  static const std::regex pattern("^SP[0-9_R]+$", std::regex::ECMAScript);
  return std::regex_match(name, pattern);
}

// ---------------------------------------------------------------------------
// Opcode 5: the inventory

namespace {

const char kInventoryTag[] = "ProcessNewGetCacheInfoReq";

// Stores the path under which the Mainhost knows this cache, when a request
// of the Mainhost names one that the registry does not hold yet.
void StoreRemoteCachePath(CKwPatchesUpdateDBClient& worker, const CacheOpReq& request) {
  if (!request.isSetRemoteCachePath() || request.getRemoteCachePath().empty()) return;
  EvDebug& log = worker.Log();
  const long long job = static_cast<long long>(worker.JobId());
  const std::string path = request.getRemoteCachePath();
  KWPlatformInfo registry;
  std::string stored;
  if (registry.getString(kSoftwareCache, kRemoteCachePathValue, &stored) == 1 && stored == path) {
    log.DebugLvl(kInventoryTag, 2, job,
                 "Remote cache path [%s] is already set in registry, skipping it", path.c_str());
  } else if (worker.Network() == nullptr || !worker.Network()->IsPeerMH()) {
    // Only the Mainhost says under which path it knows this cache.
    log.DebugLvl(kInventoryTag, 1, job,
                 "Remote cache path [%s] of a request that is not from the Mainhost is not "
                 "stored",
                 path.c_str());
  } else if (registry.setString(kSoftwareCache, kRemoteCachePathValue, path) != 1) {
    log.DebugLvl(kInventoryTag, 0, job,
                 "Cannot set RC path [%s] to registry key [SoftwareCache/sRemoteCachePath]",
                 path.c_str());
  } else {
    log.DebugLvl(kInventoryTag, 2, job, "Successfully set RC path [%s] into registry",
                 path.c_str());
  }
}

// Adds the checksummed list of the appliance OS folder sub (named name) to
// the reply; false when its checksums cannot be computed. A folder of no
// known appliance OS is passed over.
bool AddApplianceOsInventory(EvDebug& log, long long job, KWUpdateCache& cache,
                             const std::string& applianceFolder, const std::string& name,
                             CacheOpReq& reply) {
  const std::string sub = applianceFolder + "/" + name;
  UpdatePatches::KWApplianceMainOSType kind = KWUpdateCache::GetKWApplianceOSType(name);
  if (static_cast<int>(kind) < 0 || static_cast<int>(kind) > 2) {
    log.DebugLvl(kInventoryTag, 0, job,
                 "Cannot find Appliance OS type using OS name [%s], continuing", name.c_str());
    return true;
  }
  log.DebugLvl(kInventoryTag, 2, job, "Calculating appliance files cheksum at path [%s]",
               sub.c_str());
  UpdatePatches::ApplianceFilesInfo info;
  if (!cache.CalculateCheckSumForApplianceFiles(sub, "KWAppliance/" + name + "/", info)) {
    log.DebugLvl(kInventoryTag, 0, job, "Unable to calculate appliance file cheksum at path [%s]",
                 applianceFolder.c_str());
    return false;
  }
  log.DebugLvl(kInventoryTag, 1, job, "Successfully calculated appliance file cheksum at path [%s]",
               sub.c_str());
  info.setApplianceOsType(static_cast<int64_t>(kind));
  const size_t count = info.getFiles() != nullptr ? info.getFiles()->size() : 0;
  CNObjectList* list = reply.getApplianceFilesPerOS();
  if (list == nullptr || list->empty()) {
    reply.makeApplianceFilesPerOS();
    log.DebugLvl(kInventoryTag, 8, job,
                 "Adding appliance files with OSType [%d] and files count [%zu]",
                 static_cast<int>(kind), count);
  } else {
    log.DebugLvl(kInventoryTag, 8, job,
                 "Appending appliance files with OSType [%d] and files count [%zu]",
                 static_cast<int>(kind), count);
  }
  // Moved, not copied: the list may be long.
  reply.getApplianceFilesPerOS()->push_back(
      std::unique_ptr<CNMessageBase>(new UpdatePatches::ApplianceFilesInfo(std::move(info))));
  log.DebugLvl(kInventoryTag, 2, job, "Successfully add OSType [%d] with file checksum computed.",
               static_cast<int>(kind));
  return true;
}

// A folder of the inventory refused as a link leading out of the cache: the
// line is logged and becomes the reply's error text (it names the folder).
void AnswerRefusedFolder(EvDebug& log, long long job, const CTqError& error, CacheOpReq& reply) {
  const std::string line = error.AsString();
  log.DebugLvl(kInventoryTag, 0, job, "%s", line.c_str());
  reply.setErrorMessage(line);
}

bool AddApplianceOsFolders(EvDebug& log, long long job, KWUpdateCache& cache,
                           const kwfolder::Folder& appliance, const std::vector<std::string>& names,
                           CacheOpReq& reply);

// Adds the appliance inventory below the cache root the reader holds: one
// checksummed list per appliance OS folder. The folders are reached from
// that root: a link inside the cache is followed, one leading out fails the
// inventory with its line. False when a folder could not be read or
// checksummed.
bool AddApplianceInventory(EvDebug& log, long long job, KWUpdateCache& cache, CacheOpReq& reply) {
  const kwfolder::Folder& root = cache.CacheRoot();
  const std::string applianceFolder = root.Path() + "/KWAppliance";
  kwfolder::Folder appliance;
  CTqError error = kwfolder::Reach(root, applianceFolder, kwfolder::kNone, appliance);
  if (kwfolder::IsRefusal(error)) {
    AnswerRefusedFolder(log, job, error, reply);
    return false;
  }
  if (kwfolder::Errno(error) == ENOENT) {
    log.DebugLvl(kInventoryTag, 0, job, "Appliance cache path [%s] is empty or does not exists",
                 applianceFolder.c_str());
    return true;
  }
  // The folder is there: reaching it opens it; its listing reads its
  // entries. A listing that fails at its first entry adds no OS folder; one
  // that fails later answers the OS folders read before the failure, and
  // the failure fails the inventory.
  if (error.IsError()) {
    log.DebugLvl(kInventoryTag, 0, job, "Failed to open directory [%s] with error: [%s]",
                 applianceFolder.c_str(), std::strerror(kwfolder::Errno(error)));
    return false;
  }
  std::vector<std::string> names;
  const CTqError listing = appliance.List(names);
  if (listing.IsError() && names.empty()) {
    log.DebugLvl(kInventoryTag, 0, job, "Failed to get entry on directory [%s] with error: [%s]",
                 applianceFolder.c_str(), std::strerror(kwfolder::Errno(listing)));
    return false;
  }
  bool result = AddApplianceOsFolders(log, job, cache, appliance, names, reply);
  if (listing.IsError()) {
    log.DebugLvl(kInventoryTag, 0, job, "Failed to get entry in the dir [%s] with error [%s]",
                 applianceFolder.c_str(), std::strerror(kwfolder::Errno(listing)));
    result = false;
  }
  return result;
}

// Adds the inventories of the OS folders names of the reached appliance
// folder, in their order; false when one could not be read or checksummed
// (an entry that cannot be looked at ends them).
bool AddApplianceOsFolders(EvDebug& log, long long job, KWUpdateCache& cache,
                           const kwfolder::Folder& appliance, const std::vector<std::string>& names,
                           CacheOpReq& reply) {
  const std::string& applianceFolder = appliance.Path();
  CTqError error;
  bool result = true;
  for (const std::string& name : names) {
    const std::string sub = applianceFolder + "/" + name;
    struct stat st;
    if ((error = appliance.Look(name, st)).IsError()) {
      log.DebugLvl(kInventoryTag, 0, job, "Failed to stat on file [%s] with error [%s]",
                   sub.c_str(), std::strerror(kwfolder::Errno(error)));
      return false;
    }
    bool folder = S_ISDIR(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
      // An OS folder behind a link: read when the link stays inside the
      // cache, the inventory's failure when it leads out.
      kwfolder::Folder behind;
      error = appliance.Child(name, kwfolder::kNone, behind);
      if (kwfolder::IsRefusal(error)) {
        AnswerRefusedFolder(log, job, error, reply);
        result = false;
        continue;
      }
      folder = error.IsSuccess();
    }
    if (!folder) continue;
    if (!AddApplianceOsInventory(log, job, cache, applianceFolder, name, reply)) result = false;
  }
  return result;
}

// Why the inventory's answer got no turn, as its line and the reply's error.
std::string TurnRefusal(KwAnswerRefusal why, int seconds, const std::string& peer) {
  char text[512];
  switch (why) {
    case KwAnswerRefusal::kPeerHasOne:
      std::snprintf(text, sizeof text,
                    "An answer for peer [%s] already waits for its turn or is being sent, and a "
                    "peer has one at a time: the request is refused",
                    peer.c_str());
      break;
    case KwAnswerRefusal::kQueueFull:
      std::snprintf(text, sizeof text,
                    "[%zu] answers already wait for their turn, the most that may: the request "
                    "is refused",
                    KwMemoryBudget::kMaxAnswersWaiting);
      break;
    default:
      std::snprintf(text, sizeof text,
                    "No turn came for the answer within [%d] s, the session's time-out "
                    "(UpdateFlags/nDistributeConnectionTimeOutInMin): the request is refused",
                    seconds);
      break;
  }
  return text;
}

// Waits for the turn of the inventory's answer (KwMessageBudget: one answer
// is gathered at a time, while the answers in flight leave room; the
// Mainhost's answers in a queue of their own, every other peer's answers
// one at a time) for at most the session's time-out, the time its asker
// waits for it. A wait that outlasts it refuses the request with a line
// naming the limit, and a second answer of a peer or one past a full queue
// is refused at once with its line; a session that ended meanwhile (the
// service stopping, the peer gone) gathers nothing. False: the reply says
// why.
bool TakeInventoryTurn(CKwPatchesUpdateDBClient& worker, CacheOpReq& reply) {
  EvDebug& log = worker.Log();
  const long long job = static_cast<long long>(worker.JobId());
  const int seconds = worker.ReceiveTimeout();
  CKwNetwork* session = worker.Network();
  KwBudgetParty party;
  if (session != nullptr) {
    party.name = session->PeerAddress();
    party.mainhost = session->IsPeerMH();
  }
  KwAnswerRefusal why = KwAnswerRefusal::kNone;
  if (!reply.takeAnswerTurn(KwMessageBudget(), kwclock::RealMs(seconds * 1000LL), party, why)) {
    const std::string text = TurnRefusal(why, seconds, party.name);
    // A refusal the peer caused at once is one of its lines (bounded a
    // minute); the end of a wait is said every time.
    if (why == KwAnswerRefusal::kWaitEnded || kwlog::PeerLineDue(log, kInventoryTag, party.name))
      log.DebugLvl(kInventoryTag, 0, job, "%s", text.c_str());
    reply.setErrorCode(1);
    reply.setErrorMessage(text);
    return false;
  }
  if (session != nullptr && !session->IsConnectionGood()) {
    const char* text = "The session ended while the answer waited for its turn";
    log.DebugLvl(kInventoryTag, 1, job, "%s", text);
    reply.setErrorCode(1);
    reply.setErrorMessage(text);
    reply.answerGathered();
    return false;
  }
  return true;
}

// Lists the inventory of the reply at debug level 10.
void ShowInventory(EvDebug& log, long long job, KWUpdateCache& cache, const CacheOpReq& request,
                   CacheOpReq& reply) {
  if (log.getDebugLevel() < 10) return;
  std::vector<UpdatePatches::FilesForRel> releases;
  kwcache::AppendFromList(reply.getReleaseFilesList(), releases);
  log.DebugLvl(kInventoryTag, 10, job, "File checksum information for update cache files:");
  cache.PrintFilesForRelVec(&releases);
  if (FlagSet(request, CacheOpReq::kFieldAdditionalSyncEnabled) &&
      reply.getAdditionalSyncFiles() != nullptr) {
    log.DebugLvl(kInventoryTag, 10, job,
                 "File checksum information for additional sync media files:");
    cache.PrintFilesForAddSyncVec(*reply.getAdditionalSyncFiles(), true);
  }
  const UpdatePatches::ApplianceFilesInfo* appliance = reply.getApplianceFiles();
  if (appliance != nullptr && appliance->getFiles() != nullptr && !appliance->getFiles()->empty()) {
    log.DebugLvl(kInventoryTag, 10, job, "File checksum information for appliance media files:");
    cache.PrintApplianceFileVec(*appliance, true);
  }
}

// Gathers the inventory's lists into the reply (result: what the reader
// said); false when the update-pack folders could not be renamed (the reply
// says so).
bool GatherInventory(CKwPatchesUpdateDBClient& worker, KWUpdateCache& cache, CacheOpReq& request,
                     CacheOpReq& reply, bool complete, bool& result) {
  EvDebug& log = worker.Log();
  const long long job = static_cast<long long>(worker.JobId());
  const std::string cachePath = CachePathOf(request);
  const std::string mangledName = MangledNameOf(request);
  // The release inventory: the whole cache, or the requested releases and
  // OSes after the update-pack folders are renamed.
  if (complete) {
    log.DebugLvl(kInventoryTag, 1, job,
                 "Getting complete update cache information for client [%s] from [%s]",
                 mangledName.c_str(), cachePath.c_str());
    result = cache.CalculateCheckSumForComplCacheFiles(request, reply);
  } else {
    if (!cache.RenameUpdatePackDirOnClientCache(&request)) {
      const char* text = "Unable to rename update pack directory in client cache";
      log.DebugLvl(kInventoryTag, 0, job, "%s", text);
      reply.setErrorCode(1);
      reply.setErrorMessage(std::string(text) + ".");
      result = false;
      return false;
    }
    log.DebugLvl(kInventoryTag, 1, job,
                 "Getting cache information for client [%s] from [%s] for the requested "
                 "release and OS",
                 mangledName.c_str(), cachePath.c_str());
    result = cache.CalculateCheckSumForCacheFiles(request, reply);
  }
  // An answer refused for its size is not made larger.
  if (!cache.AnswerPassedLimit() && !AddApplianceInventory(log, job, cache, reply)) result = false;
  return true;
}

}  // namespace

bool CKwPatchesUpdateDBClient::ProcessNewGetCacheInfoReq(CacheOpReq* request, CacheOpReq* reply) {
  const char* tag = kInventoryTag;
  const long long job = static_cast<long long>(m_jobId);
  if (request == nullptr || reply == nullptr) {
    m_evDebug.DebugLvl(tag, 0, job, "Input param is null");
    return false;
  }
  const bool cacheReaderFlag = FlagSet(*request, CacheOpReq::kFieldCacheReaderFlag);
  const bool complete = FlagSet(*request, CacheOpReq::kFieldCompleteCacheInfo);
  const std::string cachePath = CachePathOf(*request);

  // A request that names more entries than the bound: nothing is read or
  // written for it.
  KWUpdateCache cache(m_jobId, cacheReaderFlag);
  if (!cache.InventoryWithinBound(*request, *reply)) {
    reply->setErrorCode(1);
    return false;
  }
  // The request's cache path is turned below the cache root the worker holds.
  kwhost::Turned turned;
  std::string why;
  if (!KwIsThisHostsCacheRoot(SoftwareCacheRoot(), cachePath, turned, why)) {
    std::string text = "Cache path [" + cachePath + "] is not this host's software cache: " + why;
    m_evDebug.DebugLvl(tag, 0, job, "%s", text.c_str());
    reply->setErrorCode(1);
    reply->setErrorMessage(text);
    return false;
  }
  // The root is decided here, once, by the gate's own hold: the reader
  // holds that folder and reads every folder of the answer below it, never
  // from the request's path again (a root renamed away or replaced
  // meanwhile: the answer is the held one's). A root the gate found missing
  // is not there to read.
  if (!turned.root) {
    const std::string text = "Cannot reach the software cache [" + turned.resolved +
                             "]: " + CTqError::FromErrno(ENOENT, turned.resolved).AsString();
    m_evDebug.DebugLvl(tag, 0, job, "%s", text.c_str());
    reply->setErrorCode(1);
    reply->setErrorMessage(text);
    return false;
  }
  cache.HoldCacheRoot(std::move(turned.root));
  // The answer's lists are gathered in their turn; its share is its size
  // once they are (when the function returns), until it is sent.
  if (!TakeInventoryTurn(*this, *reply)) return false;
  struct Gathered {
    CacheOpReq* reply;
    ~Gathered() { reply->answerGathered(); }
  } gathered{reply};
  StoreRemoteCachePath(*this, *request);

  // An answer gathered in the share kept for small answers that passes it
  // is gathered again in a turn of the room, from the reply as it was.
  const CacheOpReq asked(*reply);
  bool result = false;
  for (;;) {
    const size_t share = reply->answerShareLimit();
    cache.SetAnswerLimit(share, share != 0);
    if (!GatherInventory(*this, cache, *request, *reply, complete, result)) return false;
    if (share == 0 || !cache.AnswerPassedLimit()) break;
    reply->keepFieldsOf(asked);
    if (!reply->answerPastShare(kwclock::RealMs(ReceiveTimeout() * 1000LL))) {
      const std::string text = TurnRefusal(KwAnswerRefusal::kWaitEnded, ReceiveTimeout(), "");
      m_evDebug.DebugLvl(tag, 0, job, "%s", text.c_str());
      reply->setErrorCode(1);
      reply->setErrorMessage(text);
      return false;
    }
  }
  cache.SetAnswerLimit(0);

  if (result) {
    reply->setErrorCode(0);
  } else {
    // What the reader said of its failure (a folder it was refused, by its
    // line) goes with the answer.
    const std::string why = reply->isSetErrorMessage() ? reply->getErrorMessage() : "";
    reply->setErrorCode(1);
    reply->setErrorMessage(why.empty() || why == kInventoryFailure
                               ? std::string(kInventoryFailure)
                               : std::string(kInventoryFailure) + ": " + why);
    m_evDebug.DebugLvl(tag, 0, job, "%s", kInventoryFailure);
  }
  ShowInventory(m_evDebug, job, cache, *request, *reply);
  m_evDebug.DebugLvl(tag, 1, job,
                     "Successfully computed cache information for requested release and os.");
  return result;
}

// ---------------------------------------------------------------------------
// Opcodes 7 and 9: listed files

bool CKwPatchesUpdateDBClient::ProcessNewDeleteFilesReq(CacheOpReq* request) {
  const char* tag = "ProcessNewDeleteFilesReq";
  const long long job = static_cast<long long>(m_jobId);
  if (request == nullptr) {
    KwSetText(m_szLastError, "Input param is null");
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    return false;
  }
  const std::string cachePath = CachePathOf(*request);
  m_evDebug.DebugLvl(tag, 1, job, "Deleting files from local cache [%s]", cachePath.c_str());

  // The request's cache path is turned below the cache root the worker holds.
  kwhost::Turned turned;
  std::string why;
  if (!KwIsThisHostsCacheRoot(SoftwareCacheRoot(), cachePath, turned, why)) {
    KwSetText(m_szLastError, "Cache path [%s] is not this host's software cache: %s",
              cachePath.c_str(), why.c_str());
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    return false;
  }
  const std::string& root = turned.resolved;
  CacheOpReq confined(*request);
  UpdatePatches::RemClientInfo* client = confined.getRemClientInfo();
  if (client != nullptr) client->setCachePath(root);

  // Additional-sync files are deleted only from a folder of this cache: the
  // folder is turned once, here, below the root the cache path's gate held
  // (never held again by its name), and reached at once from that root; its
  // files go from that folder, never from its path again.
  kwfolder::Folder additionalFolder;
  CTqError additionalReached;
  const UpdatePatches::AdditionalSyncFilesList* additional = confined.getAdditionalSyncFiles();
  if (additional != nullptr && additional->getFiles() != nullptr &&
      !additional->getFiles()->empty()) {
    std::string folder = client != nullptr ? client->getAdditionalSyncPath() : std::string();
    UnixPath(folder);
    kwhost::Turned additionalTurned;
    std::string reason;
    if (!IsPathUnderHeldRoot(GateRoot(turned), folder, additionalTurned, &reason)) {
      m_evDebug.DebugLvl(tag, 0, job,
                         "Additional sync files are not deleted: their folder [%s] is not in the "
                         "software cache: %s",
                         folder.c_str(), reason.c_str());
      confined.clearAdditionalSyncFiles();
    } else {
      if (client != nullptr) client->setAdditionalSyncPath(additionalTurned.resolved);
      additionalReached = turned.root ? kwfolder::Reach(turned.root, additionalTurned.relative,
                                                        kwfolder::kNone, additionalFolder)
                                      : CTqError::FromErrno(ENOENT, additionalTurned.resolved);
      KwPathGatePassed(additionalTurned.resolved);
    }
  }

  // The files go below the root the gate held (a root it found missing:
  // taken where the deletion begins, as before).
  KWUpdateCache cache(m_jobId, FlagSet(confined, CacheOpReq::kFieldCacheReaderFlag));
  if (turned.root) cache.HoldCacheRoot(std::move(turned.root));
  if (!cache.DeleteLocalCacheContents(confined, additionalFolder, additionalReached)) {
    KwSetText(m_szLastError, "Failed to delete files from local cache [%s]", cachePath.c_str());
    m_evDebug.DebugLvl(tag, 1, job, "%s", m_szLastError);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Opcode 10: obsolete feature-release folders

bool CKwPatchesUpdateDBClient::ProcessDeleteObsoleteSPMediaReq(CacheOpReq* request) {
  const char* tag = "ProcessDeleteObsoleteSPMediaReq";
  const long long job = static_cast<long long>(m_jobId);
  if (request == nullptr) {
    m_evDebug.DebugLvl(tag, 0, job, "Input param is null");
    return false;
  }
  m_evDebug.DebugLvl(tag, 1, job,
                     "Deleting obsolete feature release directories from remote cahce.");
  KWUpdateCache cache(m_jobId, FlagSet(*request, CacheOpReq::kFieldCacheReaderFlag));

  CacheOpReq reply;
  if (request->isSetOpJobId()) reply.setOpJobId(request->getOpJobId());
  if (request->isSetCacheOpcode()) reply.setCacheOpcode(request->getCacheOpcode());
  if (request->getRemClientInfo() != nullptr) reply.setRemClientInfo(*request->getRemClientInfo());
  if (request->getRemoteCacheList() != nullptr)
    reply.setlistobject(CacheOpReq::kFieldRemoteCacheList, *request->getRemoteCacheList());

  const std::string cachePath = CachePathOf(*request);
  bool result = true;
  // The request's cache path is turned below the cache root the worker holds.
  kwhost::Turned turned;
  std::string why;
  if (!KwIsThisHostsCacheRoot(SoftwareCacheRoot(), cachePath, turned, why)) {
    m_evDebug.DebugLvl(tag, 0, job, "Cache path [%s] is not this host's software cache: %s",
                       cachePath.c_str(), why.c_str());
    result = false;
  } else {
    const std::string& root = turned.resolved;
    // Only folders of the form KWMedia/<release>/SP<n>_<n>_R<n> under this
    // cache are handed to the deleter; every other entry fails the request
    // without stopping the deletion of the valid ones.
    std::vector<std::string> folders;
    const std::vector<std::string>* listed = request->getObsoleteFolderList();
    if (listed != nullptr) {
      // A folder named again is checked, refused or handed on once: a
      // request costs what the folders it names once cost.
      std::unordered_set<std::string> seen;
      for (const std::string& text : *listed) {
        if (!seen.insert(text).second) continue;
        std::string folder, reason;
        if (CheckObsoleteFolder(root, text, folder, reason)) {
          folders.push_back(folder);
        } else {
          m_evDebug.DebugLvl(tag, 0, job, "Refusing to delete obsolete folder [%s]: %s",
                             text.c_str(), reason.c_str());
          result = false;
        }
      }
    }
    CacheOpReq confined(*request);
    if (UpdatePatches::RemClientInfo* client = confined.getRemClientInfo())
      client->setCachePath(root);
    confined.setObsoleteFolderList(folders);
    // The folders go below the root the gate held (a root it found missing:
    // taken where the removal begins, as before).
    if (turned.root) cache.HoldCacheRoot(std::move(turned.root));
    if (!folders.empty() && !cache.DeleteLocalObsoleteSPMediaCacheContents(confined))
      result = false;
  }

  if (result) {
    reply.setErrorCode(0);
    reply.setErrorMessage(
        "Successfully deleted obsolete feature release directories from remote cache.");
  } else {
    m_evDebug.DebugLvl(tag, 1, job, "Failed to delete files from local cache [%s]",
                       cachePath.c_str());
    reply.setErrorCode(1);
    reply.setErrorMessage(
        "Failed to delete obsolete feature release directories from remote cache.");
  }
  if (m_pNetwork != nullptr) {
    CTqError error = m_pNetwork->SendXMLMessage(&reply, 0, -1);
    if (error.IsError())
      m_evDebug.DebugLvl(tag, 0, job,
                         "Failed in sending response message for [DeleteObsoleteServicePackMedia] "
                         "with error [%d:%s]",
                         error.GetErrorCode(), error.AsString().c_str());
  }
  return result;
}

// ---------------------------------------------------------------------------
// Rename of the highest feature-release folder

namespace {

// The highest feature release among the folders of folder whose names
// begin with "SP" (files, links and other entries are not feature
// releases), with the name of the folder it was read from. False when the
// folder cannot be listed.
bool HighestFeatureReleaseFolder(const kwfolder::Folder& folder, _SPVersion& highest,
                                 std::string& name) {
  std::vector<std::string> names;
  if (folder.List(names).IsError()) return false;
  _SPVersion best;
  std::string bestName;
  for (const std::string& entry : names) {
    if (entry.compare(0, 2, "SP") != 0) continue;
    struct stat st;
    if (folder.Look(entry, st).IsError() || !S_ISDIR(st.st_mode)) continue;
    _SPVersion candidate(entry.c_str(), "", 0, 0, 0);
    if (bestName.empty() || candidate > best) {
      best = candidate;
      bestName = entry;
    }
  }
  highest = best;
  name = bestName;
  return true;
}

// The answer to a rename whose folder (below the cache root held) could not
// be reached (error: why): true ("Nothing to move") when the folder is
// missing, is a file or cannot be listed; false with the refusal in
// errorText when a link in its place (or above it) leads out of the cache.
bool AnswerUnreachedFolder(EvDebug& log, const char* tag, long long job,
                           const kwfolder::Folder& cacheRoot, const std::string& folder,
                           const std::string& name, const CTqError& error,
                           char (&errorText)[KW_TEXT_BUFFER_SIZE]) {
  const std::string target = folder + "/" + name;
  if (kwfolder::IsRefusal(error) || kwfolder::Errno(error) == ELOOP) {
    KwSetText(errorText, "Refusing feature release cache directory [%s]: %s", folder.c_str(),
              error.AsString().c_str());
    log.DebugLvl(tag, 0, job, "%s", errorText);
    return false;
  }
  if (kwfolder::Errno(error) == ENOENT) {
    log.DebugLvl(tag, 1, job,
                 "Feature Release cache directory [%s] does not exist. Nothing to move",
                 folder.c_str());
    return true;
  }
  // A file, or a folder that cannot be listed: nothing is moved. Which line
  // tells it depends on the target, as for a folder that opens; it is looked
  // for from the handle of the folder that holds the unreached one (the look
  // acts on nothing).
  kwfolder::Folder holder;
  std::string last;
  if (kwfolder::Reach(cacheRoot, folder, kwfolder::kParent, holder, &last).IsSuccess() &&
      holder.Allows(last + "/" + name, F_OK))
    log.DebugLvl(tag, 1, job,
                 "New feature release cache directory [%s] already exists. Nothing to move",
                 target.c_str());
  else
    log.DebugLvl(tag, 1, job,
                 "Failed to get highest feature release from directory [%s]. Nothing to move",
                 folder.c_str());
  return true;
}

// The rename's names judged before anything is reached: a folder, a new name,
// one of a feature release folder's form. False with the refusal in
// errorText (and the log) when one is not.
bool RenameNamesFit(EvDebug& log, const char* tag, long long job, const std::string& folder,
                    const std::string& name, char (&errorText)[KW_TEXT_BUFFER_SIZE]) {
  if (folder.empty()) {
    KwSetText(errorText, "Client update cache directory path is empty.");
    log.DebugLvl(tag, 0, job, "%s", errorText);
    return false;
  }
  if (name.empty()) {
    KwSetText(errorText, "New feature release name is empty.");
    log.DebugLvl(tag, 0, job, "%s", errorText);
    return false;
  }
  if (!KwIsNewFeatureReleaseName(name)) {
    KwSetText(errorText, "New feature release name [%s] is not a feature release folder name.",
              name.c_str());
    log.DebugLvl(tag, 0, job, "%s", errorText);
    return false;
  }
  return true;
}

// Renames the highest feature release folder of spFolder (the folder reached,
// folder by its path) to name, both names in the one folder held open: true
// when it moved or there is nothing to move (the target already there, no
// feature release, a folder that cannot be listed); false with the rename's
// error in errorText.
bool MoveHighestFeatureRelease(EvDebug& log, const char* tag, long long job,
                               const kwfolder::Folder& spFolder, const std::string& folder,
                               const std::string& name, char (&errorText)[KW_TEXT_BUFFER_SIZE]) {
  const std::string target = folder + "/" + name;
  if (spFolder.Has(name)) {
    log.DebugLvl(tag, 1, job,
                 "New feature release cache directory [%s] already exists. Nothing to move",
                 target.c_str());
    return true;
  }
  _SPVersion highest;
  std::string highestName;
  if (!HighestFeatureReleaseFolder(spFolder, highest, highestName)) {
    log.DebugLvl(tag, 1, job,
                 "Failed to get highest feature release from directory [%s]. Nothing to move",
                 folder.c_str());
    return true;
  }
  if (highestName.empty() || highest.servicePack < 1) {
    log.DebugLvl(tag, 1, job,
                 "Major version of highest feature release present in directory [%s] is [%d]. "
                 "Nothing to move",
                 folder.c_str(), highest.servicePack);
    return true;
  }
  // The folder found is renamed as it is named (its name need not be the
  // version's own text form, "SP012" or "SP12_0_R0" for version 12); both
  // names are in the one folder held open.
  const std::string source = folder + "/" + highestName;
  const CTqError renamed = spFolder.Rename(highestName, spFolder, name);
  if (renamed.IsError()) {
    KwSetText(errorText, "Failed to move feature release contents from [%s] to [%s]. Error: [%d]",
              source.c_str(), target.c_str(), kwfolder::Errno(renamed));
    log.DebugLvl(tag, 1, job, "%s", errorText);
    return false;
  }
  log.DebugLvl(tag, 1, job, "Successfully moved feature release contents from [%s] to [%s]",
               source.c_str(), target.c_str());
  return true;
}

// The test's hook, called between the check of the rename's folder and its
// open (none by default).
std::atomic<void (*)(const std::string&)> g_renameHook{nullptr};

}  // namespace

void KwSetFeatureReleaseRenameHook(void (*hook)(const std::string& folder)) {
  g_renameHook.store(hook);
}

namespace {
// The test's hook, called when a request's path has passed its gate (none
// by default).
std::atomic<void (*)(const std::string&)> g_gateHook{nullptr};
}  // namespace

void KwSetPathGateHook(void (*hook)(const std::string& resolved)) {
  g_gateHook.store(hook);
}

void KwPathGatePassed(const std::string& resolved) {
  if (void (*hook)(const std::string&) = g_gateHook.load()) hook(resolved);
}

bool CKwPatchesUpdateDBClient::ProcessRenameSPDirReq(CNMessageBase* request) {
  const char* tag = "ProcessRenameSPDirReq";
  m_szLastError[0] = '\0';
  if (request == nullptr) {
    KwSetText(m_szLastError, "Recived NULL XML request message");
    m_evDebug.DebugLvl(tag, 0, static_cast<long long>(m_jobId), "%s", m_szLastError);
    return false;
  }
  if (request->getTagID() != UpdatePatches::RenameSPDirReq::kTag) {
    KwSetText(m_szLastError,
              "Failed to dynamic cast XML request to UpdatePatches::RenameSPDirReq: [%s]",
              request->getTagName());
    m_evDebug.DebugLvl(tag, 0, static_cast<long long>(m_jobId), "%s", m_szLastError);
    return false;
  }
  m_jobId = static_cast<unsigned long long>(
      request->getint64(UpdatePatches::RenameSPDirReq::kFieldOpJobId));
  const long long job = static_cast<long long>(m_jobId);
  std::string folder = request->getstring(UpdatePatches::RenameSPDirReq::kFieldUpdateCacheDir);
  std::string name = request->getstring(UpdatePatches::RenameSPDirReq::kFieldNewFolderName);
  UnixPath(folder);
  UnixPath(name);
  m_evDebug.DebugLvl(tag, 1, job, "Client cache SP directory: [%s]", folder.c_str());
  if (!RenameNamesFit(m_evDebug, tag, job, folder, name, m_szLastError)) return false;
  // The cache root the worker holds (taken once, where the worker read its
  // setting): the folder is reached below the folder held, never from the
  // root's name. The request's folder is turned once, here, into where it
  // lies below the cache root; that is what is reached below the root held.
  const CTqError cacheReached = HoldSoftwareCacheRoot();
  const kwfolder::Folder& cacheRoot = SoftwareCacheRoot().folder;
  kwhost::Turned turned;
  std::string why;
  if (!IsPathUnderHeldRoot(SoftwareCacheRoot(), folder, turned, &why)) {
    KwSetText(m_szLastError, "Client update cache directory [%s] is not in the software cache: %s",
              folder.c_str(), why.c_str());
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    return false;
  }
  folder = turned.resolved;
  turned.root.Close();
  if (void (*hook)(const std::string&) = g_renameHook.load()) hook(folder);
  // Everything below goes through one handle of the folder, reached from the
  // cache root held: a link swapped in for the folder (or for one above it)
  // after the check above is followed only while it stays inside the cache,
  // and one leading out refuses the request, never turning the rename onto
  // a folder elsewhere.
  kwfolder::Folder spFolder;
  const CTqError reached = cacheReached.IsError()
                               ? cacheReached
                               : cacheRoot.Child(turned.relative, kwfolder::kNone, spFolder);
  if (reached.IsError())
    return AnswerUnreachedFolder(m_evDebug, tag, job, cacheRoot, folder, name, reached,
                                 m_szLastError);
  return MoveHighestFeatureRelease(m_evDebug, tag, job, spFolder, folder, name, m_szLastError);
}
