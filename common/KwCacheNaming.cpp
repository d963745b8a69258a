// The folder names of a software cache: package, seed, update, service-pack
// and loose-update paths of the update tree ("/KWUpdates/") and the media
// tree ("/KWMedia/"), and GetHighestSP (its one body HighestSPIn), the one
// builder that reads a folder.
#include "common/KwCacheNaming.h"

#include <cstring>
#include <vector>

#include "common/KwFileUtils.h"
#include "platform/EvDebug.h"
#include "platform/KwHost.h"

namespace {

// MediaRoot and GetCacheReleaseFolder build on this constant, but GetPackageLocation spells
// "/KWMedia/" out itself; a renamed folder has to be changed in both. The same goes for
// kUpdatesRoot and the literal in FindInstallUpdPathForOS.
const char kMedia[] = "KWMedia";
const char kMediaStaging[] = "KWMedia-Staging";
const char kUpdatesRoot[] = "/KWUpdates/";

// The OS name of an id, "" when the table has no row for it.
std::string OSName(int osId) {
  // The null test comes first because building a std::string from a null pointer is undefined. An
  // id without a row thus yields a path with an empty component, not a failure.
  const char* name = GetOSNameFromId(osId);
  return name != nullptr ? std::string(name) : std::string();
}

std::string UtypeName(int updateType) {
  const char* name = GetUtypeNameFromId(updateType);
  return name != nullptr ? std::string(name) : std::string();
}

// Id 5 is refused as an input, yet its name is still used: FindPathForMainOS and FindPathForOS put
// the UNIX ids under OSName(5).
bool IsRefusedOS(int osId) {
  return osId == 0 || osId == 5;
}

std::string MediaRoot(bool staging) {
  return std::string("/") + (staging ? kMediaStaging : kMedia);
}

}  // namespace

// ---------------------------------------------------------------------------
// Media folders

const char* GetPackageLocation(std::string& out, const char* releaseName, PushUpdOSType family,
                               const char* root, bool staging, const char* subFolder) {
  // A given root replaces what out held; with a null root the path is added to it. GetSeedDir,
  // FindPkgPathForOS and FindPkgPath pass null to append to their caller's prefix.
  if (root != nullptr) out = root;
  if (!staging) {
    out += "/KWMedia/";
  } else {
    out += "/";
    out += kMediaStaging;
    out += "/";
  }
  if (releaseName != nullptr) out += releaseName;
  if (subFolder != nullptr) {
    out += "/";
    out += subFolder;
  }
  // A family other than these two adds nothing, so the path then ends at the release or subfolder.
  if (family == PUSHUPD_OS_WINDOWS)
    out += "/Windows";
  else if (family == PUSHUPD_OS_UNIX)
    out += "/Unix";
  return out.c_str();
}

const char* GetPackageLocation(std::string& out, int releaseId, PushUpdOSType family,
                               const char* root, bool staging, const char* subFolder) {
  if (releaseId == 0) releaseId = 16;
  std::string releaseName = GetRelNameFromId(releaseId);
  return GetPackageLocation(out, releaseName.c_str(), family, root, staging, subFolder);
}

char* GetPackageLocation(char* buffer, int bufferSize, const char* releaseName,
                         PushUpdOSType family, const char* root, bool staging,
                         const char* subFolder) {
  if (buffer == nullptr) return buffer;
  std::string path;
  GetPackageLocation(path, releaseName, family, root, staging, subFolder);
  // The extra 1 is the terminating zero: a path of 20 characters needs a bufferSize of 21, and
  // with 20 the buffer gets the empty text. The test for > 0 keeps a size of 0 meaning "unchecked"
  // instead of "too small".
  if (bufferSize > 0 && path.size() + 1 > static_cast<size_t>(bufferSize)) {
    buffer[0] = '\0';
    return buffer;
  }
  memcpy(buffer, path.c_str(), path.size() + 1);
  return buffer;
}

void GetSeedDir(std::string& out, int releaseId, bool unix) {
  GetPackageLocation(out, releaseId, unix ? PUSHUPD_OS_UNIX : PUSHUPD_OS_WINDOWS, nullptr, false,
                     nullptr);
}

void FindPkgPathForOS(std::string& out, int osId, int releaseId) {
  // The family hangs on id 1 alone here, whereas FindPkgPath asks IsUnix.
  GetPackageLocation(out, releaseId, osId == 1 ? PUSHUPD_OS_WINDOWS : PUSHUPD_OS_UNIX, nullptr,
                     false, nullptr);
}

bool FindPkgPath(int releaseId, int osId, std::string& out, bool addSlash, bool addCpuFolder) {
  bool unix = IsUnix(osId);
  GetPackageLocation(out, releaseId, unix ? PUSHUPD_OS_UNIX : PUSHUPD_OS_WINDOWS, nullptr, false,
                     nullptr);
  // With both flags the tail is "/Windows/<cpu>/". A UNIX id ignores both flags and ends at
  // "/Unix".
  if (!unix) {
    if (addSlash) out += "/";
    if (addCpuFolder) {
      out += GetCPUFolderName(osId);
      out += "/";
    }
  }
  return true;
}

void FindMiscPkgPath(std::string& out, int osId) {
  out += "/AdditionalPackages";
  if (!IsUnix(osId)) {
    out += "/";
    out += GetCPUFolderName(osId);
    out += "/";
  } else {
    out += "/Unix";
  }
}

std::string GetCacheReleaseFolder(int releaseId) {
  return std::string("/") + kMedia + "/" + GetRelNameFromId(releaseId);
}

// ---------------------------------------------------------------------------
// Loose-update folders

std::string GetLooseUpdateFolder(int releaseId, int osId, bool staging, bool osFolderOnly) {
  // Up to id 15 the result is a bare relative name without a leading "/", and the OS id and both
  // flags have no effect.
  if (releaseId <= 15) return "Updates";

  std::string folder = MediaRoot(staging) + "/" + GetRelNameFromId(releaseId);
  if (!IsUnix(osId)) {
    folder += "/Windows";
    // Release 16 with OS id 1, no staging and osFolderOnly false gives
    // "/KWMedia/<rel>/Windows/BinaryPayload32/LooseUpdates"; other non-UNIX ids get BinaryPayload.
    if (!osFolderOnly)
      folder += osId == 1 ? "/BinaryPayload32/LooseUpdates" : "/BinaryPayload/LooseUpdates";
  } else {
    folder += "/Unix/";
    folder += OSName(osId);
    if (!osFolderOnly) folder += "/LooseUpdates";
  }
  return folder;
}

std::string GetLooseUpdateFolderNew(int osId, bool osFolderOnly) {
  if (!IsUnix(osId)) {
    // Unlike GetLooseUpdateFolder, this form has no release or "/Windows" part, so a non-UNIX OS
    // folder is just "/".
    if (osFolderOnly) return "/";
    return osId == 1 ? "/BinaryPayload32/LooseUpdates" : "/BinaryPayload/LooseUpdates";
  }
  std::string folder = "/" + OSName(osId);
  if (!osFolderOnly) folder += "/LooseUpdates";
  return folder;
}

bool FindInstallUpdPathForOS(int releaseId, int osId, std::string& out) {
  if (IsRefusedOS(osId)) return false;
  // The old releases are handled here because GetLooseUpdateFolder would answer only "Updates" for
  // them. Release 15 gives "/KWUpdates/<rel>/<OS>", release 16 the media tree's LooseUpdates
  // folder.
  if (releaseId <= 15) {
    out += "/KWUpdates/";
    out += GetRelNameFromId(releaseId);
    out += "/";
    out += OSName(osId);
  } else {
    out += GetLooseUpdateFolder(releaseId, osId, false, false);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Update-tree and service-pack folders

bool FindPathForMainOS(int releaseId, int osId, std::string& out) {
  if (IsRefusedOS(osId)) return false;
  // Plain assignment, so a prefix already in out is lost; the cache root has to be added
  // afterwards.
  out =
      kUpdatesRoot + GetRelNameFromId(releaseId) + "/" + (IsUnix(osId) ? OSName(5) : OSName(osId));
  return true;
}

bool FindNewPathForMainOS(int releaseId, int osId, std::string& out) {
  if (IsRefusedOS(osId)) return false;
  // Every accepted id gets a folder of its own name here, the UNIX ones included, where
  // FindPathForMainOS shares one.
  out = kUpdatesRoot + GetRelNameFromId(releaseId) + "/" + OSName(osId);
  return true;
}

bool FindNewPathForOS(int releaseId, int osId, int updateType, std::string& out) {
  if (IsRefusedOS(osId)) return false;
  out +=
      kUpdatesRoot + GetRelNameFromId(releaseId) + "/" + OSName(osId) + "/" + UtypeName(updateType);
  return true;
}

bool FindPathForOS(int releaseId, int osId, int updateType, std::string& out) {
  if (IsRefusedOS(osId)) return false;
  if (!IsUnix(osId)) {
    out += kUpdatesRoot + GetRelNameFromId(releaseId) + "/" + OSName(osId) + "/" +
           UtypeName(updateType);
    return true;
  }
  // UNIX ids share the OS folder of id 5; their updates go one level deeper.
  out += kUpdatesRoot + GetRelNameFromId(releaseId) + "/" + OSName(5) + "/" + UtypeName(updateType);
  // Only update type 1 is split by OS: it ends in "/<type>/<OS>", while for other types all UNIX
  // ids share the "/<type>" folder.
  if (updateType == 1) out += "/" + OSName(osId);
  return true;
}

bool FindNewSPPathForOS(int osId, _SPVersion sp, std::string& out) {
  if (IsRefusedOS(osId)) return false;
  // The OS id only decides the refusal; the tail is the same for every accepted id.
  out += "/SP" + sp.ToStr(false);
  return true;
}

bool FindSPPathForOS(int osId, _SPVersion sp, std::string& out) {
  if (IsRefusedOS(osId)) return false;
  out += "/SP" + sp.ToStr(false) + "/Updates";
  if (IsUnix(osId)) out += "/" + OSName(osId);
  return true;
}

// ---------------------------------------------------------------------------
// Highest service pack

CTqError HighestSPIn(const kwfolder::Folder& folder, _SPVersion& highest) {
  std::vector<std::string> names;
  // A listing that fails part-way still gives the names read before.
  const CTqError listed = folder.List(names);
  // Starting from the default version means highest is overwritten even when no name matches or
  // the listing failed at once.
  _SPVersion best;
  for (const std::string& name : names) {
    // Short names are harmless: an empty one fails on its first character, and for "S" the index 1
    // reads the string's terminating zero.
    if (name[0] != 'S' || name[1] != 'P') continue;
    _SPVersion candidate(name.c_str(), "", 0, 0, 0);
    // The comparison is between versions, not texts, and being strict it keeps the first of two
    // equal ones.
    if (candidate > best) best = candidate;
  }
  highest = best;
  return listed;
}

bool GetHighestSP(_SPVersion& highest, const char* folder) {
  if (folder == nullptr) return false;
  // The one turning of the path: from the configured root it lies below
  // (else as named), in AbsolutePath's form.
  kwfolder::Folder reached;
  const CTqError error = kwhost::ReachFromOutside(folder, kwfolder::kNone, reached);
  if (error.IsError()) {
    // Only a refused link is logged; a folder that is simply missing returns false silently. The
    // line carries the tag "ForEachFolderEntry", so look for that in the log, not for this
    // function's name.
    if (kwfolder::IsRefusal(error)) {
      EvDebug dbg;
      dbg.DebugLvl("ForEachFolderEntry", 0, "%s", error.AsString().c_str());
    }
    return false;
  }
  // What could be listed counts.
  HighestSPIn(reached, highest);
  // The listing's error is dropped here; a caller that must tell a partial listing from a whole
  // one calls HighestSPIn itself.
  return true;
}
