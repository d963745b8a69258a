// The cache agent of this machine: the Mainhost's software-cache operations
// (delete, accessibility test, package-cache information, UNIX seed
// updates), the package-support probe before a push and the share request.
//
// The request table lets only the Mainhost send a software-cache operation
// and only the Mainhost or a source it vouches for send a probe. The cache
// path of an operation must be this host's software-cache root itself (links
// and ".." resolved); the probe's folder must lie in it and be one the
// Mainhost vouches for as the peer's destination. The probe's program runs
// from an argument vector, never through a shell, and only when it is a
// regular file of the service's user that nobody else may change: opened
// once from its folder's handle (reached from the cache root: a link inside
// it followed, one leading out refused), checked on that descriptor and
// started as that file, under its path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KwPatchesCommon/UpdateCache.h"
#include "KwPatchesCommon/UpdateCacheGuards.h"
#include "common/KwFileUtils.h"
#include "common/KwOSTypes.h"
#include "reducedmedia/ReducedPackBuilder.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwCacheOps.h"
#include "patchclient/KwOutsideProgram.h"
#include "patchclient/KwPatchesHandlers.h"
#include "platform/KwFd.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/KwProcess.h"
#include "platform/KwSafePath.h"

namespace {

using UpdatePatches::CheckPackagesSupportOnRemoteClient;
using UpdatePatches::SWAgentCacheOpResp;
using UpdatePatches::SWCacheOperationReq;

const char kTag[] = "PerformSWCacheOperation";
// The folder the accessibility test makes (and removes) in the cache.
const char kTestFolder[] = "TestCacheDir";

enum CacheOperation { kDelete = 1, kAccessibility = 3, kPackageInfo = 5, kSeedUpdates = 7 };
enum CacheResult { kDone = 1, kFailed = 2, kNotPerformed = 3 };

// The first release id whose UNIX media folder holds the install media.
const int kFirstMediaRelease = 16;

// Operation 7: the seed updates of one release, below the cache its gate
// held (held; path: where it stands).
void SeedUpdates(EvDebug& log, const kwfolder::Folder& held, const std::string& path, int releaseId,
                 int& result, std::string& errorText) {
  const std::string releaseName = GetRelNameFromId(releaseId);
  if (releaseName.empty() || releaseId >= kFirstMediaRelease) {
    // From release 16 on, KWMedia/<release>/Unix is the UNIX install media,
    // not a seed folder; an unknown release names no folder at all.
    errorText = "Seed updates cannot be computed for release id " + std::to_string(releaseId);
    log.Error(kTag, "%s", errorText.c_str());
    result = kFailed;
    return;
  }
  const std::string updateFolder = path + "/KWUpdates/" + releaseName;
  const std::string seedFolder = path + "/KWMedia/" + releaseName + "/Unix";
  result = kDone;
  log.Debug(kTag, "Computing Unix seed updates for all OS in the update cache.");
  std::string failure = ComputeUnixSeedUpdates(held, updateFolder, seedFolder, 0);
  if (!failure.empty()) {
    log.Error(kTag, "Failed to create update tars with error [%s]", failure.c_str());
    result = kFailed;
    errorText = failure;
  }
}

// Operation 5: the package cache of one release, below the cache its gate
// held (turned); other releases' folders go.
void PackageInfo(EvDebug& log, const kwhost::Turned& turned, int releaseId,
                 SWAgentCacheOpResp& answer, int& result, std::string& errorText) {
  const kwfolder::Folder& held = turned.root;
  const std::string& path = turned.resolved;
  const std::string releaseName = GetRelNameFromId(releaseId);
  if (releaseName.empty()) {
    // Without the release's name every folder would count as another
    // release's and be deleted.
    errorText = "Release id " + std::to_string(releaseId) + " is not known on this host";
    log.Error(kTag, "%s", errorText.c_str());
    result = kFailed;
    return;
  }
  CacheProp properties;
  properties.cacheRoot = path;
  // The inventory reads the folder the gate held, taken as the reader's
  // root (a root the gate found missing: every reach below it fails so).
  KWUpdateCache cache(0, false);
  kwfolder::Folder root;
  const CTqError reached = HoldTurnedAsRoot(turned, kwfolder::kNone, root);
  cache.HoldCacheRoot(std::move(root), reached);
  const std::string mediaFolder = path + "/KWMedia";
  const std::string releaseFolder = mediaFolder + "/" + releaseName;
  // The media folder and the release's below it are reached from the root
  // the reader holds, never from their paths: a link inside the cache is
  // followed, one leading out (or going round) refused with its line. A
  // release folder that is not there has no entries.
  kwfolder::Folder media;
  kwfolder::Folder release;
  const CTqError mediaReached = cache.ReachBelowCache("KWMedia", kwfolder::kNone, media);
  const CTqError releaseReached =
      mediaReached.IsError() ? mediaReached : media.Child(releaseName, kwfolder::kNone, release);
  if (IsRefusedLink(releaseReached)) log.Error(kTag, "%s", releaseReached.AsString().c_str());
  std::vector<std::string> entries;
  if (release.IsOpen()) GetRecursiveFilesNFolIn(release, releaseFolder, entries);
  answer.makeMediaEntries();
  for (const std::string& entry : entries) answer.addMediaEntries(entry);
  UpdatePatches::PackagesAtCache inventory;
  result =
      cache.GetPackageInfoFromCache(CacheProp(properties), releaseId, inventory) ? kDone : kFailed;
  answer.setPackagesAtCache(inventory);

  // The cache is the folder the request's gate held (a root of its own:
  // what lies below it judged against it); the other releases' folders are
  // listed and removed below it, never from the path's name again.
  std::list<std::string> folders;
  GetFolderListFrom(mediaReached, media, mediaFolder, folders);
  for (const std::string& name : folders) {
    if (GetRelIdFromName(name) == releaseId) continue;
    std::string folder = mediaFolder + "/" + name;
    log.Debug(kTag, "Package cache is having older release packages. Deleting %s", folder.c_str());
    std::string error;
    if (!DeleteDirBelow(held, folder, error))
      log.Debug(kTag, "Cannot delete [%s]: %s; it stays, the request goes on", folder.c_str(),
                (error.empty() ? std::string(std::strerror(errno)) : error).c_str());
  }
}

// Removes the pusher's scripts from the probe's folder (below the software
// cache; the line that says so first) and, when it is the folder of this check alone, its detect
// and the folder: the files from the probe's folder as its gate reached it (probeReached: the error
// of that reach), the folder from its parent reached from the cache root the gate held (a link
// inside the cache followed, one leading out refused), so that a folder or a link put in its place
// (or above it) is never what the files are removed from.
void RemoveProbeFiles(EvDebug& log, const char* tag, const kwhost::Turned& turned,
                      const kwfolder::Folder& probe, const CTqError& probeReached) {
  const std::string& folder = turned.resolved;
  log.DebugLvl(
      tag, 2, "Removing any extra files if present with command %s",
      ("unlink " + folder + "/GlusterCommon.sh " + folder + "/GlusterPreReqCheck.sh").c_str());
  const bool reached = probeReached.IsSuccess();
  // A file that stays is said, and the check goes on.
  auto removeFile = [&](const char* file) {
    const CTqError removed = probe.Remove(file, kwfolder::kFileOnly);
    if (removed.IsError())
      log.DebugLvl(tag, 1, "Cannot remove [%s/%s]: [%s]; it is left behind", folder.c_str(), file,
                   removed.AsString().c_str());
  };
  if (reached) {
    removeFile("GlusterCommon.sh");
    removeFile("GlusterPreReqCheck.sh");
  }
  const size_t slash = folder.rfind('/');
  const std::string last = slash == std::string::npos ? folder : folder.substr(slash + 1);
  if (last.compare(0, std::strlen(kPrecheckFolderPrefix), kPrecheckFolderPrefix) != 0 ||
      last.size() <= std::strlen(kPrecheckFolderPrefix))
    return;
  if (reached) removeFile("detect");
  kwfolder::Folder parent;
  std::string name;
  CTqError error =
      turned.root ? kwfolder::Reach(turned.root, turned.relative, kwfolder::kParent, parent, &name)
                  : CTqError::FromErrno(ENOENT, folder);
  if (error.IsSuccess()) error = parent.Remove(name, kwfolder::kEmptyFolderOnly);
  if (error.IsError())
    log.DebugLvl(tag, 1, "Cannot remove the check folder [%s], errno [%d]", folder.c_str(),
                 kwfolder::Errno(error));
}

// The probe's answer: what the probe wrote when it ran, supported or not with
// its exit code, and for a package set not supported the error text, if any.
void FillSupportAnswer(CheckPackagesSupportOnRemoteClient& answer, bool ran, const std::string& out,
                       const std::string& err, bool supported, long long exitCode,
                       const char* lastError) {
  if (ran) {
    answer.setStdOut(out);
    answer.setStdErr(err);
  }
  if (supported) {
    answer.setExitCode(0);
    answer.setSupported(1);
  } else {
    answer.setExitCode(exitCode);
    answer.setSupported(0);
    if (lastError[0] != '\0') answer.setErrorMessage(lastError);
  }
  answer.setErrorCode(0);
}

// Logs the probe request as it came (its XML), or that it could not be
// written out; the error code of its writing (0: understood).
int LogProbeRequest(EvDebug& log, const char* tag, CheckPackagesSupportOnRemoteClient& probe) {
  std::string xml;
  int code = probe.serialize(xml);
  if (code != 0)
    log.DebugLvl(
        tag, 0,
        "Failed to serialize CheckPackagesSupportOnRemoteClient request with error code [%d]",
        code);
  else
    log.Debug(tag, "CheckPackagesSupportOnRemoteClient operation request is [%s]", xml.c_str());
  return code;
}

// Runs the probe's detect, the file checked (detect) named by its path in
// the folder resolved, on the packages' text (one argument), its output
// kept in out and err; a detect that could not start says why in
// errorText. The detect's exit code.
int RunDetect(EvDebug& log, const char* tag, unsigned long long jobId, const std::string& resolved,
              const std::string& packages, const KwProgramFile& detect, std::string& out,
              std::string& err, char (&errorText)[KW_TEXT_BUFFER_SIZE]) {
  std::vector<std::string> argv{resolved + "/detect", "-isvalid", packages};
  log.Debug(tag, "Executing %s", KwProcess::ToDisplay(argv).c_str());
  KwOutsideRun run;
  // Started from the file checked above, whatever its name holds now.
  int code =
      KwRunOutsideProgram(argv, jobId, log, tag, run, 0, kKeptProgramOutput, detect.fd.get());
  out = run.out;
  err = run.err;
  // A probe that could not start says why in the answer (its line is
  // written).
  if (!run.whyNotStarted.empty())
    std::snprintf(errorText, sizeof(errorText), "%s", run.whyNotStarted.c_str());
  log.DebugLvl(tag, 1, "System returned with [%d], System stdout = [%s], System stderr = [%s]",
               code, run.OutForLog().c_str(), run.ErrForLog().c_str());
  return code;
}

// The probe's package ids as the detect takes them: one text, the ids
// parted by single spaces.
std::string PackageIdsText(const std::vector<int64_t>& ids) {
  std::string packages;
  for (int64_t id : ids) packages += std::to_string(id) + " ";
  while (!packages.empty() && packages.back() == ' ') packages.pop_back();
  return packages;
}

// Sends the probe's answer on the session it came on (nothing without one),
// logging a failed send, and ends the session.
void SendSupportAnswer(EvDebug& log, const char* tag, CKwNetwork* session,
                       CheckPackagesSupportOnRemoteClient& answer) {
  if (session != nullptr) {
    CTqError error = session->SendXMLMessage(&answer, 0, -1);
    if (error.IsError())
      log.Error(tag, "Failed in sending response message with error [%d:%s]", error.GetErrorCode(),
                error.AsString().c_str());
    session->Disconnect(-1);
  }
}

}  // namespace

bool PerformSWCacheOperation(CKwNetwork* session, CNMessageBase* request) {
  EvDebug log(nullptr);
  if (request == nullptr || request->getTagID() != SWCacheOperationReq::kTag) {
    log.Error(kTag, "Was expecting Software Cache Operation Message");
    return false;
  }
  CKwPatchesUpdateDBClient worker;
  SWAgentCacheOpResp answer;
  int result = kNotPerformed;
  std::string errorText;
  auto send = [&](const char* failure) {
    answer.setResult(result);
    answer.setErrorText(errorText);
    if (session == nullptr) return;
    CTqError error = session->SendXMLMessage(&answer, 0, -1);
    if (error.IsError()) log.Error(kTag, failure, error.GetErrorCode(), error.AsString().c_str());
  };

  if (!request->isSet(SWCacheOperationReq::kFieldOperation)) {
    errorText = "Software cache operation Type not set";
    log.Error(kTag, "%s", errorText.c_str());
    result = kFailed;
    send("Failed to send XML message with error [%d:%s]");
    return false;
  }
  const int operation = static_cast<int>(request->getint64(SWCacheOperationReq::kFieldOperation));
  const int releaseId = static_cast<int>(request->getint64(SWCacheOperationReq::kFieldReleaseId));
  std::string path;
  bool failed = false;
  auto fail = [&](const std::string& text) {
    errorText = text;
    log.Error(kTag, "%s", text.c_str());
    result = kFailed;
    failed = true;
  };

  if (!request->isSet(SWCacheOperationReq::kFieldCachePath)) {
    fail("Software cache path is required for this operation but is not set");
  } else if ((path = request->getstring(SWCacheOperationReq::kFieldCachePath)).empty()) {
    fail("Software cache path is required for this operation but is empty");
  } else {
    log.Debug(kTag, "Software Cache [%s]", path.c_str());
  }
  if (!failed && operation == kDelete) {
    bool updatesSet = request->isSet(SWCacheOperationReq::kFieldDeleteUpdates);
    bool mediaSet = request->isSet(SWCacheOperationReq::kFieldDeleteMedia);
    bool updates = updatesSet && request->getint64(SWCacheOperationReq::kFieldDeleteUpdates) != 0;
    bool media = mediaSet && request->getint64(SWCacheOperationReq::kFieldDeleteMedia) != 0;
    if (!updatesSet && !mediaSet)
      fail("Software cache type is required for this operation but is not set");
    else if (!updates && !media)
      fail("Software cache type is required for this operation but is not selected");
  }
  const bool handled = operation == kDelete || operation == kAccessibility ||
                       operation == kPackageInfo || operation == kSeedUpdates;
  kwhost::Turned turned;
  const std::string& resolved = turned.resolved;
  if (!failed && handled) {
    // The operations delete and create below the path: only this host's
    // own software cache, as the worker holds it (taken at its first gate).
    std::string why;
    if (!KwTurnThisHostsCacheRoot(worker.SoftwareCacheRoot(), path, turned, why))
      fail("Software cache path [" + path + "] is not this host's software cache: " + why);
  }

  if (!failed) {
    switch (operation) {
      case kSeedUpdates:
        SeedUpdates(log, turned.root, resolved, releaseId, result, errorText);
        break;
      case kPackageInfo:
        PackageInfo(log, turned, releaseId, answer, result, errorText);
        break;
      case kDelete: {
        std::vector<std::string>* items =
            request->isSet(SWCacheOperationReq::kFieldGranularItems)
                ? request->getliststring(SWCacheOperationReq::kFieldGranularItems)
                : nullptr;
        bool deleted = false;
        if (items != nullptr && !items->empty()) {
          deleted = worker.DeleteSWCacheGranular(resolved.c_str(), *items, errorText);
        } else {
          bool updates = request->getint64(SWCacheOperationReq::kFieldDeleteUpdates) != 0;
          bool media = request->getint64(SWCacheOperationReq::kFieldDeleteMedia) != 0;
          deleted = worker.DeleteSWCache(resolved.c_str(), updates, media, errorText);
        }
        result = deleted ? kDone : kFailed;
        break;
      }
      case kAccessibility:
        result = worker.TestSWCacheAccessibility(resolved.c_str()) ? kDone : kFailed;
        break;
      default:
        log.Debug(kTag, "Skipping operation type [%d]", operation);
        break;
    }
  }
  log.Debug(kTag, "Sending response with retCode %d,retErrStr %s ", result, errorText.c_str());
  send("Failed in sending XML message with error [%d:%s]");
  return true;
}

bool CKwPatchesUpdateDBClient::TestSWCacheAccessibility(const char* path, const char*,
                                                        const char*) {
  const char* tag = "TestSWCacheAccessibility";
  m_szLastError[0] = '\0';
  if (path == nullptr || path[0] == '\0') return false;
  std::string base = path;
  std::string testFolder = base + (base.back() == '/' ? "" : "/") + kTestFolder;
  m_evDebug.Debug(tag, "Test Cache Dir [%s]", testFolder.c_str());
  auto failure = [&](const char* format, const std::string& what) {
    std::snprintf(m_szLastError, sizeof(m_szLastError), format, what.c_str());
    m_evDebug.Error(tag, "%s", m_szLastError);
    return false;
  };
  // The cache path is turned once, where it arrives. A cache that is there
  // is held as that very folder, as it is named (a cache root that is a link
  // to where the cache lies is followed, as every configured root is): it is
  // taken hold of first, never looked at by its path before. One that could
  // not be held (and is no link that is refused) is made, one level, from
  // the handle of the folder that holds its name, never along a link at its
  // name, and the folder made is reached from that handle, not by its path
  // again.
  kwfolder::Folder cache;
  CTqError holding = kwhost::HoldRootFromOutside(base, kwfolder::kNone, cache);
  if (holding.IsError() && !kwfolder::IsRefusal(holding)) {
    m_evDebug.Debug(tag, "Cache directory [%s] does not exist trying to create it", path);
    kwfolder::Folder parent;
    std::string name;
    CTqError made = kwhost::ReachFromOutside(base, kwfolder::kParent, parent, &name);
    if (made.IsSuccess()) made = parent.MakeNewChild(name, 0755);
    if (made.IsError()) return failure("Failed to create cache directory [%s]", base);
    kwfolder::Folder reached;
    holding = parent.Child(name, kwfolder::kNone, reached);
    // Held as a root of its own, as a cache that was there is.
    if (holding.IsSuccess())
      holding =
          kwfolder::Folder::View(reached.Fd(), reached.Path()).Child("", kwfolder::kNone, cache);
  }
  // Everything below the cache is reached from the cache's handle: the test
  // folder is made, reached and removed there, so that a link put in its
  // place between its making and its use is followed only while it stays
  // inside the cache, never written through to a folder outside.
  if (holding.IsError()) return failure("Failed to create test cache directory [%s]", testFolder);
  // A test folder that stays is said; the test goes on with it.
  auto removeTestFolder = [&]() {
    const CTqError removed = cache.Remove(kTestFolder);
    if (removed.IsError())
      m_evDebug.Debug(tag, "Cannot remove the test cache directory [%s]: [%s]; it stays",
                      testFolder.c_str(), removed.AsString().c_str());
  };
  removeTestFolder();
  kwfolder::Folder folder;
  CTqError error = cache.MakeChild(kTestFolder);
  if (error.IsSuccess()) error = cache.Child(kTestFolder, kwfolder::kNone, folder);
  if (error.IsError()) {
    if (kwfolder::IsRefusal(error)) m_evDebug.Error(tag, "%s", error.AsString().c_str());
    return failure("Failed to create test cache directory [%s]", testFolder);
  }
  kwio::KwFd file;
  error = folder.OpenFile("testcache", O_WRONLY | O_CREAT | O_EXCL, file);
  bool created = error.IsSuccess();
  if (created) {
    m_evDebug.Debug(tag, "Cache accessibility succeeded");
    created = ::close(file.release()) == 0;
  } else {
    std::snprintf(m_szLastError, sizeof(m_szLastError),
                  "Failed to create test cache file, errno [%d]", kwfolder::Errno(error));
    m_evDebug.Error(tag, "%s", m_szLastError);
  }
  folder.Close();
  removeTestFolder();
  // A cache in which no file can be made is not accessible.
  return created;
}

bool CKwPatchesUpdateDBClient::ProcessPackageSupportCheckRequest(CNMessageBase* request) {
  const char* tag = "ProcessPackageSupportCheckRequest";
  CheckPackagesSupportOnRemoteClient answer;
  long long exitCode = 1;
  bool supported = false;
  bool ran = false;
  std::string out;
  std::string err;
  EvDebug log(nullptr);
  std::memset(m_szLastError, 0, sizeof(m_szLastError));
  auto failure = [&](const std::string& text) {
    std::snprintf(m_szLastError, sizeof(m_szLastError), "%s", text.c_str());
    log.Error(tag, "%s", m_szLastError);
  };

  if (!log.initialize(0x719c66e9, 0, false, std::string())) {
    std::snprintf(m_szLastError, sizeof(m_szLastError), "Failed to initialize AutoInstall");
  } else if (request == nullptr) {
    failure("Received NULL XML request message");
  } else if (request->getTagID() != CheckPackagesSupportOnRemoteClient::kTag) {
    failure(std::string("Failed to dynamic cast XML request to "
                        "UpdatePatches::CheckPackagesSupportOnRemoteClient: [") +
            request->getTagName() + "]");
  } else {
    CheckPackagesSupportOnRemoteClient probe(*request);
    std::vector<int64_t> ids;
    if (probe.getPackageIds() != nullptr) ids = *probe.getPackageIds();
    int code = LogProbeRequest(log, tag, probe);
    m_jobId = static_cast<unsigned long long>(probe.getJobId());
    const std::string packages = PackageIdsText(ids);
    if (code != 0) {
      // Not understood: nothing runs.
    } else if (ids.empty()) {
      log.Debug(tag, "List of packages to check is empty.");
      supported = true;
    } else {
      std::string folder;
      if (probe.getTargetClient() != nullptr) folder = probe.getTargetClient()->getCachePath();
      UnixPath(folder);
      std::string why;
      KwProgramFile detect;
      // The probe's folder is turned once, at its gate, below the cache root
      // the worker holds (taken at its first gate), and reached from that root there:
      // its detect is opened, and its scripts removed, from that folder.
      kwhost::Turned turned;
      kwfolder::Folder probeFolder;
      CTqError probeReached;
      const bool below = IsPathUnderHeldRoot(SoftwareCacheRoot(), folder, turned, &why);
      const std::string& resolved = turned.resolved;
      if (below) {
        probeReached = ReachTurned(turned, kwfolder::kNone, probeFolder);
        KwPathGatePassed(resolved);
      }
      if (!below) {
        failure("Folder [" + folder +
                "] of the probe is not in this host's software cache: " + why);
      } else if (!isTrustedSource(resolved)) {
        failure("Folder [" + folder + "] of the probe is not vouched for by the Mainhost");
      } else if ((detect = probeReached.IsError()
                               ? KwProgramNotReached(probeReached)
                               : KwOpenCheckedProgram(probeFolder, std::string(), "detect",
                                                      KwProgramRule::kServiceOwned))
                     .refusal != KwProgramFile::kNone) {
        // A link leading out of the cache is refused with its own line.
        failure(kwfolder::IsRefusal(detect.opened)
                    ? detect.opened.AsString()
                    : "Program [" + resolved +
                          "/detect] is not a regular file of this service's user that only it "
                          "may change");
      } else {
        int code =
            RunDetect(log, tag, m_jobId, resolved, packages, detect, out, err, m_szLastError);
        ran = true;
        supported = code == 0;
        exitCode = code;
      }
      // The pusher's scripts go whether the probe ran or not; so does the
      // folder of this check alone, with its detect.
      if (below) RemoveProbeFiles(log, tag, turned, probeFolder, probeReached);
    }
  }
  FillSupportAnswer(answer, ran, out, err, supported, exitCode, m_szLastError);
  SendSupportAnswer(log, tag, m_pNetwork, answer);
  return supported;
}

void CKwPatchesUpdateDBClient::ShareSoftwareCache() {}
