// The serial copier: files sent from this machine to a remote machine one at
// a time on the worker's single session, with the platform's file put.
//
//  - CopylooseFiles: a list of paths relative to a source folder, each sent to
//    the same relative place under a destination folder. The session is tested
//    before every file and attached again when it is down. The source folder
//    is reached once, where its path arrives, and every file is opened below
//    it; CopylooseFilesFrom sends from a folder its caller already holds.
//  - CopyAllPatchFilesUnix: a walk of a software-cache tree, filtered by a list
//    of update names, sending every file met; CopyAllPatchFiles_XML runs it for
//    an XML update list. The walk expects an attached session.
//
// Both stop at the first failure and never retry a file.
//
// The walk is the library's tree walk (kwtree::Walk): entries are examined
// without following links, a symbolic link is neither entered nor sent, so a
// link loop or a link leading out of the tree is never walked, and a tree
// deeper than a walk by path goes is refused whole before anything is sent.
// A folder that cannot be opened or listed, or a file that cannot be sent,
// ends the copy there, after the files met before it. Relative folders are
// joined to the destination root with the destination's own separator ('\'
// for a Windows root such as "C:\dst", '/' otherwise).
#include "patchclient/KwSerialCopy.h"

#include <strings.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/KwFileUtils.h"
#include "common/KwOSTypes.h"
#include "common/KwStringUtils.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "common/KwPatchesExports.h"
#include "platform/KWJobCtrlClient.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwFd.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/KwMakeUnique.h"
#include "platform/KwTreeWalk.h"

namespace {

const int kEventQuit = 0x4400016c;
const int kEventAttachFailed = 0x440000e0;
const int kEventSendFailed = 0x4400008c;
const int kEventSourceMissingOnMH = 0x440000bf;
const int kEventSourceMissing = 0x440001a7;
const int kPutTimeoutSec = 600;
const uint32_t kFamily = 0x3c000000;
const size_t kTextMax = KWS_FILEXFER_TEXT_SIZE - 1;
const size_t kRelativeFolderMax = 255;

const char kClientLibraryKey[] = "sLNPATCHUPDATECLIENT";
const char kClientEntryKey[] = "sLPUPDATEPATCHES";

std::atomic<int> fileCount{0};

const char* Text(const char* text) {
  return text != nullptr ? text : "";
}

unsigned long CodeOf(const CTqError& error) {
  return static_cast<unsigned long>(static_cast<uint32_t>(error.GetErrorCode()));
}

bool EqualsNoCase(const std::string& a, const char* b) {
  return b != nullptr && strcasecmp(a.c_str(), b) == 0;
}

// The client part of the worker's remote host name.
std::string ClientNameOf(const CKwPatchesUpdateDBClient& worker) {
  std::string host, client;
  int n1 = 0, n2 = 0;
  DemangleHostName(Text(worker.RemoteHost()), host, client, n1, n2);
  return client;
}

void ReportEvent(CKwPatchesUpdateDBClient& worker, int eventId) {
  fnKwUpdateDBJMStatusNew(static_cast<int>(worker.JobId()), 0, eventId, 0, 0, ClientNameOf(worker),
                          "", 0, KWPI_Focus::getFocus(), false);
}

// Why a listed path cannot be sent ("" when it can): it must name a file
// under the source folder.
std::string RefusalOf(const std::string& path) {
  if (path.empty()) return "the path is empty";
  if (path[0] == '/') return "the path is absolute";
  if (path.back() == '/') return "the path names no file";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2)
      return "the path leaves the source folder";
    start = end + 1;
  }
  return "";
}

// Copies text into a fixed field of the request; false when it does not fit.
bool SetField(char* field, const std::string& text) {
  if (text.size() > kTextMax) return false;
  std::memcpy(field, text.c_str(), text.size() + 1);
  return true;
}

// One put on the worker's session of the request's file from source, the
// folder held; the error of the put (a time-out is an error too).
CTqError Put(CKwPatchesUpdateDBClient& worker, const kwfolder::Folder& source,
             kwsFilexferRequest& request) {
  if (worker.Network() == nullptr) return CTqError(CKwNetwork::E_NOT_CONNECTED, "no session");
  worker.Network()->SetSubSystemId(kFamily);
  bool timedOut = false;
  CTqError error = worker.Network()->PutFileRequest(source, &request, kPutTimeoutSec, timedOut);
  if (!error.IsError() && timedOut)
    return CTqError(CKwNetwork::Code(CKwNetwork::ERRNUM_INACTIVE), "the put timed out");
  return error;
}

std::string PeerNameOf(CKwPatchesUpdateDBClient& worker) {
  return worker.Network() != nullptr ? worker.Network()->GetPeerName().str() : std::string();
}

}  // namespace

bool fStringLess(const std::string* a, const std::string* b) {
  return *a < *b;
}

uint32_t KwTransferTypeOf(const std::string& fileName) {
  size_t dot = fileName.rfind('.');
  if (dot == std::string::npos) return 1;
  const std::string ext = ToLowerCase(fileName.substr(dot));
  return (ext == ".exe" || ext == ".dll" || ext == ".nlm") ? 2 : 1;
}

KwCopyPlace KwCopyPlaceOf(const std::string& path, const std::string& sourceRoot,
                          const std::string& destinationRoot, int remoteOsId) {
  KwCopyPlace place;
  size_t slash = path.rfind('/');
  place.relative = slash == std::string::npos ? "" : path.substr(0, slash);
  place.fileName = slash == std::string::npos ? path : path.substr(slash + 1);
  place.sourceFolder = sourceRoot;
  place.destFolder = destinationRoot;
  if (!place.relative.empty()) {
    StripTrailingBackslash(place.sourceFolder);
    StripTrailingBackslash(place.destFolder);
    place.sourceFolder += "/" + place.relative;
    place.destFolder += "/" + place.relative;
  }
  if (remoteOsId > 0) {
    if (IsUnix(remoteOsId))
      UnixPath(place.destFolder);
    else
      WinPath(place.destFolder);
  }
  return place;
}

// ---------------------------------------------------------------------------
// A list of loose files

namespace {

// The error the session gives a file it cannot open (opened: why), named as
// the list names it: where its source folder could not be reached.
CTqError Unopened(const KwCopyPlace& place, const CTqError& opened) {
  const std::string named = place.sourceFolder + "/" + place.fileName;
  return CTqError(
      CKwNetwork::E_FILE_IO,
      "cannot open " + named + ": " +
          (kwfolder::IsRefusal(opened) ? opened.AsString()
                                       : std::string(std::strerror(kwfolder::Errno(opened)))));
}

// One put of the file of place from below source, the folder held (reached:
// how reaching it went): the file's folder reached from that handle, never
// from a path.
CTqError PutBelow(CKwPatchesUpdateDBClient& worker, const CTqError& reached,
                  const kwfolder::Folder& source, const KwCopyPlace& place,
                  kwsFilexferRequest& request) {
  if (worker.Network() == nullptr) return CTqError(CKwNetwork::E_NOT_CONNECTED, "no session");
  if (reached.IsError()) return Unopened(place, reached);
  if (place.relative.empty()) return Put(worker, source, request);
  kwfolder::Folder folder;
  const CTqError child = source.Child(place.relative, kwfolder::kNone, folder);
  if (child.IsError()) return Unopened(place, child);
  return Put(worker, folder, request);
}

// Whether the file of place is a regular file (not a link) below source, the
// folder held (reached: how reaching it went).
bool StandsBelow(const CTqError& reached, const kwfolder::Folder& source,
                 const KwCopyPlace& place) {
  if (reached.IsError()) return false;
  const std::string path =
      place.relative.empty() ? place.fileName : place.relative + "/" + place.fileName;
  kwfolder::Folder folder;
  std::string name;
  struct stat st;
  return source.Child(path, kwfolder::kParent, folder, &name).IsSuccess() &&
         folder.Look(name, st).IsSuccess() && S_ISREG(st.st_mode);
}

}  // namespace

bool CKwPatchesUpdateDBClient::CopylooseFiles(const char* source, const char* destination,
                                              std::list<std::string> files, const char* /*note*/,
                                              const char* /*text2*/, bool rsyncMode, int remoteOsId,
                                              long* jobStatus, KWJobCtrlClient* jobControl) {
  // The source folder arrives here by its path: reached once, every file
  // sent from below it. A folder that cannot be reached leaves each listed
  // file missing, with the line and event of a missing file.
  kwfolder::Folder held;
  const CTqError reached = kwhost::ReachFromOutside(Text(source), kwfolder::kNone, held);
  return CopylooseFilesFrom(reached, held, Text(source), destination, std::move(files), rsyncMode,
                            remoteOsId, jobStatus, jobControl);
}

bool CKwPatchesUpdateDBClient::CopylooseFilesFrom(const CTqError& reached,
                                                  const kwfolder::Folder& source,
                                                  const std::string& shown, const char* destination,
                                                  std::list<std::string> files, bool rsyncMode,
                                                  int remoteOsId, long* jobStatus,
                                                  KWJobCtrlClient* jobControl) {
  const char* tag = "[CopylooseFiles]";
  const long long job = static_cast<long long>(m_jobId);
  m_evDebug.DebugLvl(tag, 10, job, "Started CopylooseFiles");

  // A session that went down is attached again to the client's patch
  // service.
  if (m_strLibraryKey.empty()) {
    m_strLibraryKey = kClientLibraryKey;
    m_strEntryKey = kClientEntryKey;
  }

  auto quit = [&]() {
    m_copyStatus = kEventQuit;
    m_bJobQuit = true;
    disconnect();
    return false;
  };
  auto fail = [&](int eventId) {
    ReportEvent(*this, eventId);
    if (jobStatus != nullptr) *jobStatus = eventId;
    disconnect();
    return false;
  };

  for (std::string path : files) {
    if (checkQuitFlagForJob(static_cast<unsigned long>(m_jobId))) return quit();
    if (jobControl != nullptr && jobControl->checkQuitFlag()) {
      m_evDebug.DebugLvl(tag, 1, job, "Quit signal detected for job id [%llu]", m_jobId);
      return quit();
    }

    UnixPath(path);
    const KwCopyPlace place = KwCopyPlaceOf(path, shown, Text(destination), remoteOsId);
    const std::string& relative = place.relative;
    const std::string& fileName = place.fileName;
    const std::string& sourceFolder = place.sourceFolder;
    const std::string& destFolder = place.destFolder;

    kwsFilexferRequest request;
    std::memset(&request, 0, sizeof(request));
    std::string refusal = RefusalOf(path);
    if (refusal.empty() && relative.size() > kRelativeFolderMax)
      refusal = "its folder is longer than 255 characters";
    if (refusal.empty() &&
        (!SetField(request.fileName, fileName) || !SetField(request.destDir, destFolder) ||
         sourceFolder.size() > kTextMax))
      refusal = "the path is too long";
    if (!refusal.empty()) {
      KwSetText(m_szLastError, "Refusing file [%s] of the copy list: %s", path.c_str(),
                refusal.c_str());
      m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
      return fail(kEventSendFailed);
    }
    request.xferType = KwTransferTypeOf(fileName);
    request.xferFlags = (rsyncMode || m_bUseRsync) ? 8 : 1;
    request.jobId = m_jobId;

    m_evDebug.DebugLvl(tag, 10, job, "Sending file [%s/%s]", sourceFolder.c_str(),
                       fileName.c_str());
    if (m_pNetwork != nullptr && m_pNetwork->IsConnected()) {
      m_evDebug.DebugLvl(tag, 10, job, "CopyLooseFiles Connection is good no need to reset");
    } else {
      m_evDebug.DebugLvl(tag, 10, job, "CopyLooseFiles Connection is NOT good");
      if (!dllConnect()) {
        m_sendStatusToMHDB = kEventAttachFailed;
        m_evDebug.DebugLvl(tag, 0, job, "Failed to attach ,check if services are down on client");
        return fail(kEventAttachFailed);
      }
    }

    CTqError error = PutBelow(*this, reached, source, place, request);
    if (!error.IsError()) {
      m_evDebug.DebugLvl(tag, 10, job, "Transferred file [%s] to remote client [%s]",
                         fileName.c_str(), PeerNameOf(*this).c_str());
      continue;
    }
    KwSetText(m_szLastError,
              "KWSession::putFile() returned error %lx while transferring file [%s] from source "
              "dir [%s] to dest dir[%s] ErrorStr = %s ",
              CodeOf(error), fileName.c_str(), sourceFolder.c_str(), destFolder.c_str(),
              error.AsString().c_str());
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    int eventId = StandsBelow(reached, source, place) ? kEventSendFailed
                  : m_bLocalIsMH                      ? kEventSourceMissingOnMH
                                                      : kEventSourceMissing;
    return fail(eventId);
  }
  return true;
}

// ---------------------------------------------------------------------------
// The folder walk

namespace {

// What stays the same through one walk.
struct WalkContext {
  CKwPatchesUpdateDBClient* worker;
  std::string sourceRoot;
  std::string destinationRoot;
  char separator;  // of the destination root
  std::vector<PInfo*>* updates;
  bool copyAll;
  const char* note;
  const char* platformFolder;
  bool rsyncAllowed;
};

// '\' for a destination written the Windows way ("C:\dst", "\\server\share",
// "dst\sub" without any '/'), '/' otherwise.
char SeparatorOf(const std::string& root) {
  bool drive =
      root.size() >= 2 && std::isalpha(static_cast<unsigned char>(root[0])) && root[1] == ':';
  bool backslash = root.find('\\') != std::string::npos;
  bool slash = root.find('/') != std::string::npos;
  if (backslash && !slash) return '\\';
  if (drive && !slash) return '\\';
  return '/';
}

const char* kWalkTag = "[CopyAllPatchFiles]";

bool UseRsyncFromRegistry(CKwPatchesUpdateDBClient& worker) {
  if (KWPlatformInfo().getSetting(kwsettings::useRsync) == 0) return false;
  worker.Log().DebugLvl(kWalkTag, 10, static_cast<long long>(worker.JobId()),
                        "Using rsync for copy");
  return true;
}

// Sends the file name of the walked folder holder (relative below the
// source root), opened from its handle; false (logged, session given up) on
// failure.
bool SendWalkFile(WalkContext& ctx, const kwfolder::Folder& holder, const std::string& relative,
                  const std::string& name, bool rsyncSwitch) {
  CKwPatchesUpdateDBClient& worker = *ctx.worker;
  const long long job = static_cast<long long>(worker.JobId());
  if (checkQuitFlagForJob(static_cast<unsigned long>(worker.JobId()))) {
    worker.SetCopyStatus(kEventQuit);
    worker.SetJobQuit();
    worker.disconnect();
    return false;
  }
  std::string destFolder = ctx.destinationRoot;
  std::string sourceFolder = ctx.sourceRoot;
  if (!relative.empty()) {
    std::string rel = relative;
    if (ctx.separator == '\\') WinPath(rel);
    destFolder += ctx.separator + rel;
    sourceFolder += "/" + relative;
  }
  kwsFilexferRequest request;
  std::memset(&request, 0, sizeof(request));
  std::string note = Text(ctx.note);
  if (!SetField(request.fileName, name) || !SetField(request.destDir, destFolder) ||
      !SetField(request.userName, note)) {
    worker.setLastError("Path of file [%s/%s] is too long to be sent", sourceFolder.c_str(),
                        name.c_str());
    worker.Log().DebugLvl(kWalkTag, 0, job, "%s", worker.GetErrorMsg());
    worker.disconnect();
    return false;
  }
  request.xferType = KwTransferTypeOf(name);
  request.xferFlags = ((ctx.rsyncAllowed && rsyncSwitch) || worker.UseRsync()) ? 8 : 1;

  if (fileCount.load() % 50 == 0)
    worker.Log().DebugLvl(kWalkTag, 10, job, "Sending file [%s]/[%s]", sourceFolder.c_str(),
                          name.c_str());
  CTqError error = Put(worker, holder, request);
  if (error.IsError()) {
    worker.Log().DebugLvl(kWalkTag, 0, job, "KWSession::PutFileRequest() returned error [%lx]:%s",
                          CodeOf(error), error.AsString().c_str());
    worker.disconnect();
    worker.setLastError("KWSession::PutFileRequest() returned error %lx", CodeOf(error));
    return false;
  }
  worker.Log().DebugLvl(kWalkTag, 10, job, "Transferred file [%s] to remote client [%s]",
                        name.c_str(), PeerNameOf(worker).c_str());
  ++fileCount;
  return true;
}

// Sets the worker's error (logged) for a folder too deep to copy.
void RefuseTooDeep(CKwPatchesUpdateDBClient& worker, const std::string& folder) {
  worker.setLastError("%s", kwtree::TooDeepLine(folder).c_str());
  worker.Log().DebugLvl(kWalkTag, 0, static_cast<long long>(worker.JobId()), "%s",
                        worker.GetErrorMsg());
}

// A folder the walk is in: where it lies below the source root ("" for the
// source root itself) and what the update filter knows inside it.
struct FolderState {
  std::string relative;
  bool inUpdates;
  const char* singleUpdateFolder;
  bool inUpdateFolder;
  bool rsyncSwitch;
};

std::string FolderPath(const WalkContext& ctx, const std::string& relative) {
  return relative.empty() ? ctx.sourceRoot : ctx.sourceRoot + "/" + relative;
}

// Whether the walk enters the sub-folder name of the folder in, and what the
// filter knows inside it (nested).
bool EntersFolder(const WalkContext& ctx, const FolderState& in, const std::string& name,
                  FolderState& nested) {
  nested = in;
  nested.relative = in.relative.empty() ? name : in.relative + "/" + name;
  bool hasSingle = in.singleUpdateFolder != nullptr && in.singleUpdateFolder[0] != '\0';
  bool hasPlatform = ctx.platformFolder != nullptr && ctx.platformFolder[0] != '\0';
  if (ctx.copyAll) return true;
  if (EqualsNoCase(name, "Updates")) {
    nested.inUpdates = true;
    return true;
  }
  if (in.inUpdates) {
    if (hasSingle) {
      nested.singleUpdateFolder = nullptr;
      return EqualsNoCase(name, in.singleUpdateFolder);
    }
    nested.inUpdates = false;
    if (hasPlatform) nested.inUpdateFolder = true;
    return FindInList(name.c_str(), *ctx.updates);
  }
  if (in.inUpdateFolder) {
    nested.inUpdateFolder = false;
    return EqualsNoCase(name, "Config") || EqualsNoCase(name, ctx.platformFolder) ||
           EqualsNoCase(name, "UpdateFiles");
  }
  return true;
}

// The walk of one copy: a folder before its contents, each folder's entries
// in the order it lists them. The first fault ends it; like the nested walks
// it replaces, each folder that holds the fault (below the first one) then
// says "Failed for", the innermost first.
class CopyWalk {
 public:
  CopyWalk(WalkContext& ctx, const FolderState& top) : m_ctx(ctx), m_folders{top} {}

  // False when a fault ended the walk (logged).
  bool Run(int topFd) {
    kwtree::Visitor visitor;
    visitor.levelLimit = kwtree::kMaxPathWalkDepth;
    visitor.enter = [this](const kwtree::Entry& e) { return Enter(e); };
    visitor.leave = [this](const kwtree::Entry& e) { return Leave(e); };
    visitor.failed = [this](const kwtree::Entry& e, int err) { return Failed(e, err); };
    CTqError walked = kwtree::Walk(topFd, FolderPath(m_ctx, m_folders.front().relative), visitor);
    if (m_faulted) return false;
    if (!walked.IsError()) return true;
    // The first folder could not be listed, or a folder the walk climbed
    // back to is no longer the one it came from.
    const int err = errno;
    if (!m_visited) {
      Line("Error in reading directory [%s], errno [%d]", FolderPath(m_ctx, m_folders[0].relative),
           err);
    } else {
      const size_t parent = m_folders.size() >= 2 ? m_folders.size() - 2 : 0;
      Line("Error in opening directory [%s], errno [%d]",
           FolderPath(m_ctx, m_folders[parent].relative), err);
      FailedFolders("");
    }
    return false;
  }

 private:
  void Line(const char* format, const std::string& path, int err) {
    m_ctx.worker->Log().DebugLvl(kWalkTag, 0, static_cast<long long>(m_ctx.worker->JobId()), format,
                                 path.c_str(), err);
  }

  // "Failed for" nested (when not empty), then each folder the walk is in
  // but the first, the innermost first.
  void FailedFolders(const std::string& nested) {
    auto failedFor = [this](const std::string& relative) {
      m_ctx.worker->Log().DebugLvl(kWalkTag, 0, static_cast<long long>(m_ctx.worker->JobId()),
                                   "Failed for %s %s %s", m_ctx.sourceRoot.c_str(),
                                   m_ctx.destinationRoot.c_str(), relative.c_str());
    };
    if (!nested.empty()) failedFor(nested);
    for (size_t i = m_folders.size(); i-- > 1;) failedFor(m_folders[i].relative);
  }

  kwtree::Next Fault(const std::string& nested) {
    FailedFolders(nested);
    m_faulted = true;
    return kwtree::Next::kStop;
  }

  kwtree::Next Enter(const kwtree::Entry& e) {
    m_visited = true;
    CKwPatchesUpdateDBClient& worker = *m_ctx.worker;
    const FolderState& in = m_folders.back();
    const std::string name = e.name;
    if (S_ISLNK(e.st.st_mode)) {
      worker.Log().DebugLvl(kWalkTag, 1, static_cast<long long>(worker.JobId()),
                            "Skipping the link [%s/%s]", FolderPath(m_ctx, in.relative).c_str(),
                            e.name);
      return kwtree::Next::kGoOn;
    }
    if (!S_ISDIR(e.st.st_mode)) {
      if (!S_ISREG(e.st.st_mode)) {
        worker.Log().DebugLvl(kWalkTag, 1, static_cast<long long>(worker.JobId()),
                              "Skipping [%s/%s]: not a regular file",
                              FolderPath(m_ctx, in.relative).c_str(), e.name);
        return kwtree::Next::kGoOn;
      }
      if (!SendWalkFile(m_ctx, e.folder, in.relative, name, in.rsyncSwitch)) return Fault("");
      return kwtree::Next::kGoOn;
    }
    FolderState nested;
    if (!EntersFolder(m_ctx, in, name, nested)) return kwtree::Next::kSkip;
    nested.rsyncSwitch = UseRsyncFromRegistry(worker);
    m_folders.push_back(nested);
    return kwtree::Next::kGoOn;
  }

  kwtree::Next Leave(const kwtree::Entry& e) {
    m_folders.pop_back();
    if (EqualsNoCase(e.name, "Updates")) m_folders.back().inUpdates = false;
    return kwtree::Next::kGoOn;
  }

  kwtree::Next Failed(const kwtree::Entry& e, int err) {
    m_visited = true;
    switch (e.failure) {
      case kwtree::Failure::kLook:
        Line("Error while executing stat on [%s], errno [%d]", e.path, err);
        return Fault("");
      case kwtree::Failure::kTooDeep: {
        // Grown since the check before the walk; a folder the filter
        // passes over is no fault.
        FolderState nested;
        if (!EntersFolder(m_ctx, m_folders.back(), e.name, nested)) return kwtree::Next::kGoOn;
        RefuseTooDeep(*m_ctx.worker, e.path);
        return Fault(nested.relative);
      }
      default: {
        // Entered, then not opened or not listed.
        const std::string nested = m_folders.back().relative;
        m_folders.pop_back();
        Line(e.failure == kwtree::Failure::kList ? "Error in reading directory [%s], errno [%d]"
                                                 : "Error in opening directory [%s], errno [%d]",
             e.path, err);
        return Fault(nested);
      }
    }
  }

  WalkContext& m_ctx;
  std::vector<FolderState> m_folders;  // the first folder, then each one entered
  bool m_visited = false;              // an entry was met
  bool m_faulted = false;
};

// The lines of a first folder that cannot be opened (folder: its path);
// false.
bool RefuseUnopened(CKwPatchesUpdateDBClient& worker, const std::string& folder,
                    const CTqError& opened) {
  const long long job = static_cast<long long>(worker.JobId());
  const int err = kwfolder::Errno(opened);
  UseRsyncFromRegistry(worker);
  if (kwfolder::IsRefusal(opened) || kwfolder::IsLinkLoop(opened))
    worker.Log().DebugLvl(kWalkTag, 0, job, "%s", opened.AsString().c_str());
  worker.Log().DebugLvl(kWalkTag, 0, job, "Error in opening directory [%s], errno [%d]",
                        folder.c_str(), err);
  return false;
}

// Walks the folder relative (below the source root source, held; "" for the
// root): false (logged) on the first fault. A tree that goes deeper than a
// walk by path goes is refused whole before anything is sent.
bool WalkAndSend(WalkContext& ctx, const kwfolder::Folder& source, const std::string& relative,
                 bool inUpdates, const char* singleUpdateFolder, bool inUpdateFolder) {
  CKwPatchesUpdateDBClient& worker = *ctx.worker;
  const long long job = static_cast<long long>(worker.JobId());
  const std::string folder = FolderPath(ctx, relative);
  // Below the source root held, the first folder is opened from its
  // holder's handle only when it is still not a link.
  kwio::KwFd below;
  CTqError opened = source.IsOpen() ? CTqError() : CTqError::FromErrno(EBADF, source.Path());
  if (opened.IsSuccess() && !relative.empty()) {
    kwfolder::Folder holder;
    std::string name;
    opened = source.Child(relative, kwfolder::kParent, holder, &name);
    if (opened.IsSuccess()) opened = holder.OpenEntry(name, O_RDONLY | O_DIRECTORY, below);
  }
  const int fd = relative.empty() ? source.Fd() : below.get();
  if (opened.IsError()) return RefuseUnopened(worker, folder, opened);
  int depth = 0;
  CTqError counted = kwtree::TreeDepth(fd, folder, kwtree::kMaxPathWalkDepth, depth);
  if (counted.IsError()) {
    // Only a first folder that cannot be listed fails the count.
    const int err = errno;
    UseRsyncFromRegistry(worker);
    worker.Log().DebugLvl(kWalkTag, 0, job, "Error in reading directory [%s], errno [%d]",
                          folder.c_str(), err);
    return false;
  }
  if (depth > kwtree::kMaxPathWalkDepth) {
    RefuseTooDeep(worker, folder);
    return false;
  }
  FolderState top{relative, inUpdates, singleUpdateFolder, inUpdateFolder,
                  UseRsyncFromRegistry(worker)};
  CopyWalk walk(ctx, top);
  return walk.Run(fd);
}

// What a copy's walk is given, but its source folder.
struct WalkRequest {
  char* destination;
  char** subFolder;
  std::vector<PInfo*>* updates;
  bool copyAll;
  char* note;
  char* platformFolder;
  bool rsyncAllowed;
};

// The walk's context for a source folder named source (its text, for the
// lines), and the folder below it to walk in relative; false (logged, the
// worker's last error set) when there is nothing to copy or relative does
// not lie below the source.
bool PrepareWalk(CKwPatchesUpdateDBClient& worker, const char* source, const WalkRequest& what,
                 WalkContext& ctx, std::string& relative) {
  const long long job = static_cast<long long>(worker.JobId());
  if (source == nullptr || what.destination == nullptr) {
    worker.setLastError("No source or destination folder to copy");
    worker.Log().DebugLvl(kWalkTag, 0, job, "%s", worker.GetErrorMsg());
    return false;
  }
  ctx.worker = &worker;
  ctx.sourceRoot = source;
  ctx.destinationRoot = what.destination;
  ctx.separator = SeparatorOf(ctx.destinationRoot);
  ctx.updates = what.updates;
  ctx.copyAll = what.copyAll;
  ctx.note = what.note;
  ctx.platformFolder = what.platformFolder;
  ctx.rsyncAllowed = what.rsyncAllowed;
  relative = (what.subFolder != nullptr && *what.subFolder != nullptr) ? *what.subFolder : "";
  if (!relative.empty() && !RefusalOf(relative).empty()) {
    worker.setLastError("Folder [%s] to copy does not lie under [%s]", relative.c_str(), source);
    worker.Log().DebugLvl(kWalkTag, 0, job, "%s", worker.GetErrorMsg());
    return false;
  }
  return true;
}

}  // namespace

bool CKwPatchesUpdateDBClient::CopyAllPatchFilesUnix(char* source, char* destination,
                                                     char** subFolder, std::vector<PInfo*> files,
                                                     bool& inUpdates, char* /*passOn*/,
                                                     bool copyAll, char* note,
                                                     char* singleUpdateFolder, bool inUpdateFolder,
                                                     char* platformFolder, bool rsyncAllowed) {
  // The source folder its caller names by path, reached here, once, where
  // the path arrives (from the configured root it lies below); the walk and
  // every file it sends go below the folder so held. No source at all is
  // refused by the walk's own check, before anything is reached.
  kwfolder::Folder held;
  const CTqError reached = source == nullptr
                               ? CTqError::FromErrno(EINVAL)
                               : kwhost::ReachFromOutside(source, kwfolder::kNone, held);
  return CopyAllPatchFilesFrom(reached, held, source, destination, subFolder, std::move(files),
                               inUpdates, copyAll, note, singleUpdateFolder, inUpdateFolder,
                               platformFolder, rsyncAllowed);
}

bool CKwPatchesUpdateDBClient::CopyAllPatchFilesFrom(
    const CTqError& reached, const kwfolder::Folder& source, const char* shown, char* destination,
    char** subFolder, std::vector<PInfo*> files, bool& inUpdates, bool copyAll, char* note,
    char* singleUpdateFolder, bool inUpdateFolder, char* platformFolder, bool rsyncAllowed) {
  const WalkRequest what{destination, subFolder,      &files,      copyAll,
                         note,        platformFolder, rsyncAllowed};
  WalkContext ctx;
  std::string relative;
  if (!PrepareWalk(*this, shown, what, ctx, relative)) return false;
  // A source its caller could not reach is said as one the walk cannot open.
  if (reached.IsError()) return RefuseUnopened(*this, FolderPath(ctx, relative), reached);
  return WalkAndSend(ctx, source, relative, inUpdates, singleUpdateFolder, inUpdateFolder);
}

bool CKwPatchesUpdateDBClient::CopyAllPatchFiles_XML(char* source, char* destination,
                                                     char** subFolder,
                                                     std::vector<UpdatePatches::PatchInfo> updates,
                                                     bool& inUpdates, char* passOn, bool copyAll,
                                                     char* note, char* singleUpdateFolder,
                                                     bool inUpdateFolder, char* platformFolder,
                                                     bool rsyncAllowed) {
  // The walk takes the legacy list of records; the records and their names
  // belong to the two vectors below and live until this function returns.
  std::vector<std::unique_ptr<PInfo> > records;
  std::vector<std::unique_ptr<char[]> > names;
  std::vector<PInfo*> list;
  bool ok = true;
  for (UpdatePatches::PatchInfo& update : updates) {
    std::unique_ptr<PInfo> info = kw::MakeUniqueNoThrow<PInfo>();
    if (info == nullptr) {
      ok = false;
      break;
    }
    std::string name = update.isSetUpdateName() ? update.getUpdateName() : std::string();
    std::unique_ptr<char[]> text = kw::MakeUniqueNoThrow<char[]>(name.size() + 1);
    if (text == nullptr) {
      ok = false;
      break;
    }
    std::memcpy(text.get(), name.c_str(), name.size() + 1);
    info->name = text.get();
    names.push_back(std::move(text));
    info->flag = update.isSetInServicePack() && update.getInServicePack() != 0;
    list.push_back(info.get());
    records.push_back(std::move(info));
  }
  if (ok) {
    UnixPath(source);
    UnixPath(destination);
    ok = CopyAllPatchFilesUnix(source, destination, subFolder, list, inUpdates, passOn, copyAll,
                               note, singleUpdateFolder, inUpdateFolder, platformFolder,
                               rsyncAllowed);
    if (!ok)
      m_evDebug.DebugLvl("[CopyAllPatchFiles_XML]", 1, static_cast<long long>(m_jobId),
                         "Failed to remote copy patch files");
  }
  return ok;
}
