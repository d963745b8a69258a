// Safety helpers for names and paths that come from outside, the gates'
// confinement of a path, the host's private temporary files, and the sweeps
// of what killed writers left.
//
// * IsSafeName: a name from outside is one path component.
// * ReachTempRoot / TempRoot: the folder of private temporary files,
//   kwhost::Path("tmp") (0700, this user's), where a temporary file or folder
//   is made with Folder::TempFile / TempFolder, never at a fixed name in /tmp.
// * RemoveStaleTempsBelow: clears the temporary files of writers that died
//   in a whole tree without entering links.
// * RemoveFoldersNamed: clears the folders of writers that died, without
//   following links or leaving the file system.
#pragma once

#include <fcntl.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/KwFolder.h"

namespace kwsafe {

// Longest name accepted by IsSafeName by default.
constexpr size_t kMaxNameLength = 255;

// True when name is one safe path component: not empty, at most maxLength
// bytes, not "." or "..", without "/", "\", NUL or control characters
// (bytes below 0x20 and 0x7f).
bool IsSafeName(const std::string& name, size_t maxLength = kMaxNameLength);
bool IsSafeName(const char* name, size_t maxLength = kMaxNameLength);
// The same test; why (when given) receives the reason of a refusal.
bool CheckName(const std::string& name, std::string* why, size_t maxLength = kMaxNameLength);

// The portable file-name characters: ASCII letters, digits, '.', '_', '-'.
bool IsPortableNameChar(char c);

// What a portable name may be besides its characters.
struct PortableNameRule {
  size_t maxLength = kMaxNameLength;  // longest name accepted (bytes)
  bool leadingDot = true;             // may start with '.' ("." and ".." never pass)
  bool leadingDash = true;            // may start with '-' (false where it could be an option)
};

// True when name is not empty, only portable characters, not "." or "..",
// and within the rule. A portable name is also one safe path component.
bool IsPortableName(const std::string& name, const PortableNameRule& rule = PortableNameRule());

// True when one of path's components ("/"-separated) is "..".
bool HasParentComponent(const std::string& path);

// True when path (in '/' form) is absolute and none of its components is
// ".."; else false, and why (when given) receives the reason: "it is not an
// absolute path" or "it holds \"..\"".
bool IsAbsoluteWithoutParent(const std::string& path, std::string* why = nullptr);

// Lexical normalisation: collapses "//" and ".", resolves ".." by text
// (".." at the top of an absolute path stays at "/"), drops a trailing "/".
// "" stays "".
std::string NormalizeLexically(const std::string& path);

// The folder of private temporary files, kwhost::Path("tmp") (created 0700
// when missing). "" when it cannot be created.
std::string TempRoot();

// The folder of private temporary files as a reached folder: made 0700 in
// the host root when missing, and it must be a folder of this user (else
// EACCES).
CTqError ReachTempRoot(kwfolder::Folder& out);

// Removes the stale temporary files (those whose names begin with prefix and
// whose last change is older than ageSeconds; regular files only, never
// links or folders) of the reached folder root and of every folder below it
// on the same file system (as deep as the library's walks go:
// kwtree::kMaxPathWalkDepth); links below it are never entered. Each folder
// is listed once. With stop given, the walk ends before the next folder once
// *stop is true (what was removed so far is counted).
size_t RemoveStaleTempsBelow(const kwfolder::Folder& root, const std::string& prefix,
                             int ageSeconds, const std::atomic<bool>* stop = nullptr);

// Removes the folders of the reached folder whose names begin with prefix,
// with all they hold: no link below it is followed (a link is removed as the
// link) and nothing on another file system is entered or removed (a folder
// holding a mount point stays, with the mount point). Entries that are not
// folders are left. Returns how many folders went; failures, when given,
// receives the error of each folder that stays (its text the line: for a
// mount point left, kwremove::MountLeftLine).
size_t RemoveFoldersNamed(const kwfolder::Folder& folder, const std::string& prefix,
                          std::vector<CTqError>* failures = nullptr);

// Where a push for a UNIX user gathers its files: a folder of its own,
// "<install home>/TmpCache/push-XXXXXX", which it removes when it ends.
// No push outlives the host service that receives it.
constexpr const char* kPushFoldersFolder = "TmpCache";
constexpr const char* kPushFolderPrefix = "push-";

// Prefix of the file a pushed file is received into beside its final name
// (".kwpart-XXXXXX"), and the age after which such a file is taken for the
// leftover of a receiver that was killed. A receive in progress writes to its
// file with every piece; one that went an hour without a piece and still
// goes on fails when it ends (its file is gone), it never leaves anything
// under the final name.
constexpr const char* kPartialFilePrefix = ".kwpart-";
constexpr int kStalePartialFileSeconds = 3600;

}  // namespace kwsafe
