// The serial copier: files sent from this machine to a remote machine one at
// a time on the worker's single session, with the platform's file put.
//
//  - CopylooseFiles: a list of paths relative to a source folder, each sent to
//    the same relative place under a destination folder. The session is tested
//    before every file and attached again when it is down.
//  - CopyAllPatchFilesUnix: a walk of a software-cache tree, filtered by a list
//    of update names, sending every file met; CopyAllPatchFiles_XML runs it for
//    an XML update list. The walk expects an attached session.
//
// Both stop at the first failure and never retry a file.
//
// The walk examines entries without following links (lstat): a symbolic link
// is neither entered nor sent, so a link loop or a link leading out of the
// tree is never walked. Folders below the top are opened without following a
// final link either. Relative folders are joined to the destination root
// with the destination's own separator ('\' for a Windows root such as
// "C:\dst", '/' otherwise).
#include "patchclient/KwSerialCopy.h"

#include <dirent.h>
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
#include <vector>

#include "common/KwFileUtils.h"
#include "common/KwOSTypes.h"
#include "common/KwStringUtils.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "common/KwPatchesExports.h"
#include "platform/KWJobCtrlClient.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwFd.h"
#include "platform/KwMakeUnique.h"
#include "platform/KwFileTests.h"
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

// One put on the worker's session; the error of the put (a time-out is an
// error too).
CTqError Put(CKwPatchesUpdateDBClient& worker, const std::string& sourceFolder,
             kwsFilexferRequest& request) {
  if (worker.Network() == nullptr) return CTqError(CKwNetwork::E_NOT_CONNECTED, "no session");
  worker.Network()->SetSubSystemId(kFamily);
  bool timedOut = false;
  CTqError error =
      worker.Network()->PutFileRequest(sourceFolder.c_str(), &request, kPutTimeoutSec, timedOut);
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

bool CKwPatchesUpdateDBClient::CopylooseFiles(const char* source, const char* destination,
                                              std::list<std::string> files, const char* /*note*/,
                                              const char* /*text2*/, bool rsyncMode, int remoteOsId,
                                              long* jobStatus, KWJobCtrlClient* jobControl) {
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
    const KwCopyPlace place = KwCopyPlaceOf(path, Text(source), Text(destination), remoteOsId);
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

    CTqError error = Put(*this, sourceFolder, request);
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
    std::string local = sourceFolder + "/" + fileName;
    UnixPath(local);
    int eventId = kwfs::IsRegularEntry(local) ? kEventSendFailed
                  : m_bLocalIsMH              ? kEventSourceMissingOnMH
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

// Sends one file of the walk; false (logged, session given up) on failure.
bool SendWalkFile(WalkContext& ctx, const std::string& relative, const std::string& name,
                  bool rsyncSwitch) {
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
  CTqError error = Put(worker, sourceFolder, request);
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

// Closes a folder listing with its owner.
struct Listing {
  DIR* dir = nullptr;
  ~Listing() {
    if (dir != nullptr) ::closedir(dir);
  }
};

// Sets the worker's error (logged) for a folder too deep to copy.
void RefuseTooDeep(CKwPatchesUpdateDBClient& worker, const std::string& folder) {
  worker.setLastError("%s", kwtree::TooDeepLine(folder).c_str());
  worker.Log().DebugLvl(kWalkTag, 0, static_cast<long long>(worker.JobId()), "%s",
                        worker.GetErrorMsg());
}

// True (logged, the worker's error set) when the folders below the walk's
// first folder go deeper than a walk by path goes: nothing is sent then. The
// walk below holds a listing per level, so its depth stays bounded.
bool SourceTooDeep(WalkContext& ctx, const std::string& relative) {
  std::string folder = relative.empty() ? ctx.sourceRoot : ctx.sourceRoot + "/" + relative;
  kwio::KwFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;  // the walk reports it
  // The count passes over a folder it cannot read and fails only when the
  // first folder cannot be listed: the walk meets both and reports them.
  int depth = 0;
  kwtree::TreeDepth(fd.get(), folder, kwtree::kMaxPathWalkDepth, depth);
  if (depth <= kwtree::kMaxPathWalkDepth) return false;
  RefuseTooDeep(*ctx.worker, folder);
  return true;
}

// Walks one folder (relative to both roots; "" at the top), level levels
// below the first one.
bool Walk(WalkContext& ctx, const std::string& relative, bool& inUpdates,
          const char* singleUpdateFolder, bool inUpdateFolder, int level = 0) {
  CKwPatchesUpdateDBClient& worker = *ctx.worker;
  const long long job = static_cast<long long>(worker.JobId());
  if (level > kwtree::kMaxPathWalkDepth) {
    // Grown since the check before the walk.
    RefuseTooDeep(worker, ctx.sourceRoot + "/" + relative);
    return false;
  }
  bool rsyncSwitch = UseRsyncFromRegistry(worker);

  std::string folder = relative.empty() ? ctx.sourceRoot : ctx.sourceRoot + "/" + relative;
  // Below the top, a folder is opened only when it is still not a link.
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (relative.empty() ? 0 : O_NOFOLLOW);
  kwio::KwFd fd(::open(folder.c_str(), flags));
  Listing listing;
  if (fd) {
    listing.dir = ::fdopendir(fd.get());
    if (listing.dir == nullptr)
      fd.reset();
    else
      fd.release();  // the listing owns it now
  }

  if (listing.dir == nullptr) {
    worker.Log().DebugLvl(kWalkTag, 0, job, "Error in opening directory [%s], errno [%d]",
                          folder.c_str(), errno);
    return false;
  }

  // The test hook's listing fault of a folder below the first one.
  const int listingFault =
      relative.empty() ? 0 : kwtreetest::ListingFaultOf(relative.substr(relative.rfind('/') + 1));
  for (;;) {
    errno = 0;
    struct dirent* entry = listingFault != 0 ? nullptr : ::readdir(listing.dir);
    if (listingFault != 0) errno = listingFault;
    if (entry == nullptr) {
      if (errno != 0) {
        worker.Log().DebugLvl(kWalkTag, 0, job, "Error in reading directory [%s], errno [%d]",
                              folder.c_str(), errno);
        return false;
      }
      return true;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;

    struct stat st;
    if (::fstatat(::dirfd(listing.dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      worker.Log().DebugLvl(kWalkTag, 0, job, "Error while executing stat on [%s], errno [%d]",
                            (folder + "/" + name).c_str(), errno);
      return false;
    }
    if (S_ISLNK(st.st_mode)) {
      worker.Log().DebugLvl(kWalkTag, 1, job, "Skipping the link [%s/%s]", folder.c_str(),
                            name.c_str());
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (!S_ISREG(st.st_mode)) {
        worker.Log().DebugLvl(kWalkTag, 1, job, "Skipping [%s/%s]: not a regular file",
                              folder.c_str(), name.c_str());
        continue;
      }
      if (!SendWalkFile(ctx, relative, name, rsyncSwitch)) return false;
      continue;
    }

    // A sub-folder: entered or skipped by the level it is met at.
    bool enter = false;
    bool nestedInUpdates = inUpdates;
    const char* nestedSingle = singleUpdateFolder;
    bool nestedInUpdateFolder = inUpdateFolder;
    bool hasSingle = singleUpdateFolder != nullptr && singleUpdateFolder[0] != '\0';
    bool hasPlatform = ctx.platformFolder != nullptr && ctx.platformFolder[0] != '\0';
    if (ctx.copyAll) {
      enter = true;
    } else if (EqualsNoCase(name, "Updates")) {
      enter = true;
      nestedInUpdates = true;
    } else if (inUpdates) {
      if (hasSingle) {
        enter = EqualsNoCase(name, singleUpdateFolder);
        nestedSingle = nullptr;
      } else {
        enter = FindInList(name.c_str(), *ctx.updates);
        nestedInUpdates = false;
        if (hasPlatform) nestedInUpdateFolder = true;
      }
    } else if (inUpdateFolder) {
      enter = EqualsNoCase(name, "Config") || EqualsNoCase(name, ctx.platformFolder) ||
              EqualsNoCase(name, "UpdateFiles");
      nestedInUpdateFolder = false;
    } else {
      enter = true;
    }
    if (!enter) continue;

    std::string nested = relative.empty() ? name : relative + "/" + name;
    bool state = nestedInUpdates;
    if (!Walk(ctx, nested, state, nestedSingle, nestedInUpdateFolder, level + 1)) {
      worker.Log().DebugLvl(kWalkTag, 0, job, "Failed for %s %s %s", ctx.sourceRoot.c_str(),
                            ctx.destinationRoot.c_str(), nested.c_str());
      return false;
    }
    if (EqualsNoCase(name, "Updates")) inUpdates = false;
  }
}

}  // namespace

bool CKwPatchesUpdateDBClient::CopyAllPatchFilesUnix(char* source, char* destination,
                                                     char** subFolder, std::vector<PInfo*> files,
                                                     bool& inUpdates, char* /*passOn*/,
                                                     bool copyAll, char* note,
                                                     char* singleUpdateFolder, bool inUpdateFolder,
                                                     char* platformFolder, bool rsyncAllowed) {
  if (source == nullptr || destination == nullptr) {
    KwSetText(m_szLastError, "No source or destination folder to copy");
    m_evDebug.DebugLvl(kWalkTag, 0, static_cast<long long>(m_jobId), "%s", m_szLastError);
    return false;
  }
  WalkContext ctx;
  ctx.worker = this;
  ctx.sourceRoot = source;
  ctx.destinationRoot = destination;
  ctx.separator = SeparatorOf(ctx.destinationRoot);
  ctx.updates = &files;
  ctx.copyAll = copyAll;
  ctx.note = note;
  ctx.platformFolder = platformFolder;
  ctx.rsyncAllowed = rsyncAllowed;
  std::string relative = (subFolder != nullptr && *subFolder != nullptr) ? *subFolder : "";
  if (!relative.empty() && !RefusalOf(relative).empty()) {
    KwSetText(m_szLastError, "Folder [%s] to copy does not lie under [%s]", relative.c_str(),
              source);
    m_evDebug.DebugLvl(kWalkTag, 0, static_cast<long long>(m_jobId), "%s", m_szLastError);
    return false;
  }
  if (SourceTooDeep(ctx, relative)) return false;
  bool state = inUpdates;
  return Walk(ctx, relative, state, singleUpdateFolder, inUpdateFolder);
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
