// Guards of the software-cache reader for paths and names that come from
// outside this host (cache-operation requests, received legacy inventories).
//
// * The software-cache root of this host is the folder that the registry value
//   "SoftwareCache" / "dSoftwareCacheRoot" names, or kwhost::Path("SoftwareCache")
//   when the value is absent or empty (kwhost::SoftwareCacheRoot). A cache path
//   taken from a request is used only when it resolves (".." and links inside
//   the root resolved) under that root by whole components. Below it, folders
//   are reached through the folder vocabulary (platform/KwFolder.h): a link
//   that stays inside the root is followed, one that leads out is refused as
//   the failure of the step that met it, with its line.
// * A feature-release folder name from a request is used only when it has the
//   form "SP<number>_<number>_R<number>" (one path component by construction).
// * An update name from a received inventory is used as a path component only
//   when it is a valid update name of a local cache and one safe component.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/CTqError.h"
#include "platform/EvDebug.h"
#include "platform/FullVersion.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"

class KWUpdateCache;

// The software-cache root of this host (absolute, without a trailing "/").
std::string GetSoftwareCacheRoot();

// This host's software-cache root, taken hold of once from its setting
// (GetSoftwareCacheRoot, kwhost::HoldNamedRoot) by the owner that lends it
// to its gates; answers as kwhost::HoldNamedRoot. A hold that out has
// already, of the root the setting still names, is kept as it is (success):
// an owner asks again before each gate and the root is looked up once.
CTqError HoldCacheRootSetting(kwhost::RootHold& out);

// True when path is absolute and lies under the root its owner holds (whole
// components) after "." and ".." are resolved and links inside the root
// followed; why (when given) receives the reason of a refusal. The check
// hands back the turning itself (kwhost::TurnBelowRoot: the root held a
// second time, the path below it, and the resolved path for lines), so that
// the work that follows the gate is done from the root held (ReachTurned,
// HoldTurnedAsRoot), never by the path's text again: what stands at the name
// afterwards is not what the work meets. A root that was missing when its
// owner took hold of it is taken by its text.
bool IsPathUnderHeldRoot(const kwhost::RootHold& root, const std::string& path,
                         kwhost::Turned& turned, std::string* why);

// Reaches the folder a gate's turning names from the root it holds
// (kwfolder::Reach(turned.root, turned.relative, ...)); flags and errors as
// kwfolder::Reach. A root that was missing when the path was turned: ENOENT
// naming the resolved path.
CTqError ReachTurned(const kwhost::Turned& turned, kwfolder::Flags flags, kwfolder::Folder& out);

// The folder a gate's turning names, reached from the root it holds and held
// as a root of its own (as kwhost::HoldRootFromOutside holds a root; flags as
// ReachTurned, kMake making what is missing below the held root): a link
// below it that leads out of it is refused.
CTqError HoldTurnedAsRoot(const kwhost::Turned& turned, kwfolder::Flags flags,
                          kwfolder::Folder& held);

// "SP<n>_<n>_R<n>" (digits, case-sensitive): the folder name of a feature
// release in the media tree (_SPVersion::getSPFolderNameStr).
bool IsFeatureReleaseFolderName(const std::string& name);

// True when the version names a feature release folder of the media tree:
// its service-pack number, transaction id and revision are all non-zero. The
// one test used wherever a list builder must decide whether to read a
// feature-release folder.
bool NamesFeatureReleaseFolder(const _SPVersion& version);

// True when name is a valid update name of a local cache
// (isUpdateFileStrValid(name, 1, 1)) and one safe path component.
bool IsSafeInventoryUpdateName(const std::string& name);

// True when error says that nothing, or something else than a folder, stands
// where a folder was to be reached (ENOENT, ENOTDIR): the folder is missing.
bool IsMissingFolder(const CTqError& error);

// True when error is a link the reader must not pass over in silence: one
// that leads out of its root (kwfolder::IsRefusal), or a loop of links or a
// chain of more than 40 (ELOOP). The step that met it fails, and its line is
// the error's text.
bool IsRefusedLink(const CTqError& error);

// The highest feature release among the entries of the reached folder (a
// "ServicePacks" folder): the greatest version of the names that begin with
// "SP" (HighestSPIn, common/KwCacheNaming.h); false when the folder cannot be
// listed whole, a listing that fails part-way too (highest stays as it was).
bool HighestFeatureRelease(const kwfolder::Folder& folder, _SPVersion& highest);

// The names of the folders among the entries of the reached folder (a link
// as the link: never counted). listing, when given, receives the error of
// the listing (what was read before it still counted).
std::vector<std::string> FoldersIn(const kwfolder::Folder& folder, CTqError* listing = nullptr);

// True when something below the reached folder holds at least one byte (a
// link counts its own size, never followed). The look goes as deep as a walk
// by path goes: a folder deeper is named with its line (logged under tag)
// and passed over; a folder that cannot be read ends the look (what it found
// so far stands).
bool FolderHoldsAByte(EvEvent& logger, long long job, const char* tag,
                      const kwfolder::Folder& folder);

// The status of what relative (below the reached folder) leads to: a link
// that stays inside the folder's root followed as a reach follows it, one
// that leads out refused (the error's text its line).
CTqError LookThrough(const kwfolder::Folder& folder, const std::string& relative, struct stat& st);

// The status of the entry name of the reached folder as a stat by path gives
// it: the entry looked at itself, and, for a link, what it leads to
// (LookThrough: followed while it stays inside the folder's root; the
// refusal of one leading out or going round).
CTqError LookFollowing(const kwfolder::Folder& folder, const std::string& name, struct stat& st);

// An entry of a listed folder with its status: what it leads to for a link
// that LookThrough follows, the link's own status otherwise (through false:
// a link leading out of its root, looping, or to nothing; error then holds
// why, IsRefusedLink telling the first two apart). looked false: the entry
// itself could not be looked at (st zero, error why).
struct ListedEntry {
  std::string name;
  struct stat st;
  bool through;
  CTqError error;
  bool looked = true;
};

// Lists the folder path, reached below the cache root the reader holds
// (KWUpdateCache::ReachBelowCache), with the status of each entry; names that begin with "." left
// out when hidden is false. The error of the reach or of the listing; listingFailed, when given,
// tells which of the two it is (true: the folder was reached, its entries not all read). A listing
// that fails part-way gives the entries read before it. An entry that cannot be looked at is left
// out, or with unlooked given (looked false) for a caller that says it.
CTqError ListWithStatus(const KWUpdateCache& cache, const std::string& path, bool hidden,
                        std::vector<ListedEntry>& entries, bool* listingFailed = nullptr,
                        bool unlooked = false);
// The same for the reached folder: the error of its listing (the entries
// read before it given).
CTqError ListWithStatus(const kwfolder::Folder& folder, bool hidden,
                        std::vector<ListedEntry>& entries, bool unlooked = false);
