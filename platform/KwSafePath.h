// Safety helpers for paths, names and temporary files that come from outside.
//
// * ConfinePath: a path is accepted only when, after "." and ".." are resolved
//   and symbolic links inside the root are followed, it still lies under the
//   root by whole components ("/cache2" is not under "/cache"). A link whose
//   target leaves the root, or a ".." above the root, is an error. Parts of
//   the path that do not exist yet are resolved by their text.
// * IsSafeName: a name from outside is one path component.
// * MakeTempFile / MakeTempDir: private temporary files (0600) and folders
//   (0700) under kwhost::Path("tmp"), created exclusively with a random name,
//   never at a fixed name in /tmp.
// * OpenNoFollow / OpenInRoot: open without following a final link
//   (O_NOFOLLOW), close-on-exec.
// * OpenFolderNoFollow: a folder handle reached from "/" one component at a
//   time, none of them a link, so that a link swapped in after a path was
//   checked cannot redirect what is then done relative to the handle
//   (MakeTempFileAt, renameat, unlinkat, fchmod of files opened with openat).
//   OpenFolderBelow: the same below a trusted root whose own path may hold
//   links.
// * RemoveStaleTemps: clears the temporary files of writers that died (in one
//   folder, or in a whole tree without entering links).
// * RemoveFoldersNamed: clears the folders of writers that died, without
//   following links or leaving the file system.
#pragma once

#include <fcntl.h>

#include <atomic>
#include <cstddef>
#include <string>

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

// True when path equals root or lies under it by whole components (both
// normalised lexically first; no file-system access).
bool IsUnderLexically(const std::string& root, const std::string& path);

// Confines path under root. path may be absolute (it must then lie under root)
// or relative (taken from root). On success returns true and sets resolved to
// the absolute resolved path (links inside the root resolved). On failure
// returns false and sets error (when given) to the reason; resolved is untouched.
// root must be absolute; an existing root is resolved with realpath first.
bool ConfinePath(const std::string& root, const std::string& path, std::string& resolved,
                 std::string* error = nullptr);

// Joins a name from outside to a folder after checking it with IsSafeName.
// false (result untouched) for an unsafe name.
bool JoinSafeName(const std::string& folder, const std::string& name, std::string& result);

// The folder of private temporary files, kwhost::Path("tmp") (created 0700
// when missing). "" when it cannot be created.
std::string TempRoot();

// Creates a new file "<TempRoot>/<prefix>XXXXXX" exclusively (mkstemp, mode
// 0600, close-on-exec). Returns its descriptor (path set) or -1 (errno set).
// prefix must be a safe name (or empty).
int MakeTempFile(const std::string& prefix, std::string& path);
// Creates a new folder "<TempRoot>/<prefix>XXXXXX" (mkdtemp, mode 0700).
// true with path set, or false (errno set).
bool MakeTempDir(const std::string& prefix, std::string& path);

// open(2) with O_NOFOLLOW and O_CLOEXEC added: a final symbolic link is refused
// (errno ELOOP). Returns the descriptor or -1.
int OpenNoFollow(const std::string& path, int flags, mode_t mode = 0600);

// Opens the absolute folder path as a handle (O_DIRECTORY, close-on-exec),
// reached without following any link: in one openat2 call with
// RESOLVE_NO_SYMLINKS where the kernel has it, else walking it from "/" with
// openat and O_NOFOLLOW. A component that is a symbolic link is refused
// (errno ELOOP or ENOTDIR), as is a ".." component (EINVAL). With create,
// missing components are made (mode 0755) on the way; an existing folder
// costs no mkdir. Returns the handle or -1 (errno set).
int OpenFolderNoFollow(const std::string& path, bool create);

// Opens the absolute folder path, which must be root or lie below it (by
// whole components, no ".." component), as a handle (O_DIRECTORY,
// close-on-exec). root is the trusted start, opened as it is named (links in
// its own path followed); every component below it is reached without
// following a link (openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS where
// the kernel has it, else one openat with O_NOFOLLOW per component), so a link
// planted below the root, or swapped in later, never leads the handle out.
// With create, missing components (and a missing root with its parents) are
// made (mode 0755) on the way. Returns the handle or -1 with errno: EINVAL for
// a relative path or a ".." component, EACCES when folder is not below root,
// ELOOP or ENOTDIR when a link or a file stands where a folder is expected,
// ENOENT for a missing folder (without create). blocked (when given) then
// receives the path of the component that failed.
int OpenFolderBelow(const std::string& root, const std::string& folder, bool create,
                    std::string* blocked = nullptr);

// Opens the folder name, one path component (not empty, ".", ".." and
// without "/"), in the folder of handle parent without following a link
// (O_NOFOLLOW, close-on-exec); with create, makes it (mode 0755) when it is
// missing. Returns the handle or -1 with errno: EINVAL for a name that is not
// one component, ELOOP or ENOTDIR when a link or a file stands there.
int OpenChildFolder(int parent, const std::string& name, bool create);

// Creates a new folder "<prefix>XXXXXX" in the folder of handle dirFd
// (mkdirat, mode). 0 with name set to the folder's name, or -1 (errno set).
int MakeTempDirAt(int dirFd, const std::string& prefix, std::string& name, mode_t mode = 0700);

// Creates a new file "<prefix>XXXXXX" in the folder of handle dirFd
// exclusively (mode 0600, close-on-exec). Returns its descriptor with name set
// to the file's name inside the folder, or -1 (errno set). prefix must be a
// safe name.
int MakeTempFileAt(int dirFd, const std::string& prefix, std::string& name);

// Removes the files of the folder of handle dirFd whose names begin with
// prefix and whose last change is older than ageSeconds (temporary files of
// writers that died). Only regular files are touched, never links or
// folders. Returns how many were removed.
size_t RemoveStaleTempsAt(int dirFd, const std::string& prefix, int ageSeconds);
// The same in the reached folder root and every folder below it on the same
// file system (as deep as the library's walks go: kwtree::kMaxPathWalkDepth);
// links below it are never entered. Each folder is listed once. With stop
// given, the walk ends before the next folder once *stop is true (what was
// removed so far is counted).
size_t RemoveStaleTempsBelow(const kwfolder::Folder& root, const std::string& prefix,
                             int ageSeconds, const std::atomic<bool>* stop = nullptr);

// Removes the folders of folder whose names begin with prefix, with all they
// hold. folder is opened as OpenFolderNoFollow opens it; below it no link is
// followed (a link is removed as the link) and nothing on another file system
// is entered or removed (a folder holding a mount point stays, with the mount
// point). Entries that are not folders are left. Returns how many folders
// went.
size_t RemoveFoldersNamed(const std::string& folder, const std::string& prefix);

// Where a push for a UNIX user gathers its files: a folder of its own,
// "<install home>/TmpCache/push-XXXXXXXXXXXX", which it removes when it ends.
// No push outlives the host service that receives it.
constexpr const char* kPushFoldersFolder = "TmpCache";
constexpr const char* kPushFolderPrefix = "push-";

// Prefix of the temporary files of WriteFileAtomic.
constexpr const char* kAtomicTempPrefix = kwfolder::kAtomicTempPrefix;

// Prefix of the file a pushed file is received into beside its final name
// (".kwpart-XXXXXX"), and the age after which such a file is taken for the
// leftover of a receiver that was killed. A receive in progress writes to its
// file with every piece; one that went an hour without a piece and still
// goes on fails when it ends (its file is gone), it never leaves anything
// under the final name.
constexpr const char* kPartialFilePrefix = ".kwpart-";
constexpr int kStalePartialFileSeconds = 3600;

// Writes data to path atomically: a temporary file beside it (mode), then
// rename over path. A link at path is replaced, not written through.
bool WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode = 0644);
// The same for the entry name of the open folder dirFd: the temporary file
// is made there and renamed over name, both relative to the handle.
bool WriteFileAtomicAt(int dirFd, const std::string& name, const std::string& data,
                       mode_t mode = 0644);

}  // namespace kwsafe
