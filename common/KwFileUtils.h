// File and folder helpers: path separators, existence, emptiness and size
// tests, recursive deletion, creation, copy and move, folder listings, and a
// few process and identity functions.
//
// None of these functions throws; each reports through its result and logs
// its failures. The folder a function is named (and each folder it makes or
// works in) is reached through the folder vocabulary (platform/KwFolder.h):
// a path given alone is turned once, where it arrives (a path below a
// configured root - the host root, the software cache root, the install
// home - from that root, kwhost::ReachFromOutside; any other as it is
// named), and the function works from what was reached from then on, never
// from the path again (the held forms: GetFolderSize, GetDirectorySizeBelow, DeleteDirBelow); a
// link below the root that stays inside it is followed, one that leads out is refused, and the
// function fails with the refusal line. Walks never follow a symbolic link they meet inside the
// tree: a link is handled as the link itself (listed, copied or removed as a link), never as the
// folder it may point to.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "platform/CTqError.h"
#include "platform/KwFd.h"
#include "platform/KwFolder.h"

// Path separators, in place. The text forms leave a null pointer alone.
void UnixPath(std::string& path);
void WinPath(std::string& path);
void UnixPath(char* path);
void WinPath(char* path);
// The absolute, lexically normal form of path: a relative path is taken
// from the working folder, "." and ".." are resolved by their text; "" for
// "" (it names nothing) and when the working folder cannot be read. What a
// path alone names is reached in that form:
// kwhost::ReachFromOutside(p, flags, folder).
std::string AbsolutePath(const std::string& path);
// The error of a reach that failed as a line names it: a refusal (a link
// leading out of its root) or a loop of links as it is (its text the line),
// else the errno of error naming path.
CTqError NamedFailure(const CTqError& error, const std::string& path);
// Opens the file named by path, a path alone, with open(2)'s flags in the
// folder that holds it, reached in AbsolutePath's form from the configured
// root it lies below (else as named)
// (kwfolder::Folder::OpenFile: to read, a link at its name that stays inside
// the root is followed; to write, a link at the name is refused). A link
// leading out is refused with its line, written with tag (none when tag is
// null).
CTqError OpenFileByPath(const std::string& path, int flags, kwio::KwFd& out, const char* tag);
// The same, to read, as a stdio stream; nullptr with errno set.
FILE* OpenStreamByPath(const std::string& path, const char* tag);
// The read stream of a file already opened (the descriptor handed over to
// it, fd left empty); nullptr with errno set when none could be made (the
// descriptor then closed).
FILE* StreamOf(kwio::KwFd& fd);

// Tests and sizes.
bool IsADirectory(const char* path);
bool isFilePresent(const char* path);
bool IsFileEmpty(const char* path);
bool IsFolderEmpty(const char* path);
bool GetRegularFileSize(const char* path, uint64_t& size);
bool GetDirectorySize(const char* path, uint64_t& size);
// The size of the folder its owner reached (path: its name in the lines), as
// GetDirectorySize walks a folder: its files' and its links' own sizes.
bool GetFolderSize(const kwfolder::Folder& folder, const std::string& path, uint64_t& size);
// GetDirectorySize below the folder root its owner holds: path (below it,
// by its name as held, or where it stands) is reached from root itself,
// never from the path's name again; its lines and answers as
// GetDirectorySize's for what stands there.
bool GetDirectorySizeBelow(const kwfolder::Folder& root, const std::string& path, uint64_t& size);

// Deletion. The entry is reached by its name in the folder that holds it
// (for DeleteDirBelow, from root); a link there is removed as the link. A
// folder is moved into a private folder of the service below its root before
// it is emptied (kwremove::RemoveTree), so that the removal never works in a
// folder that has left the tree. For DeleteDir, nothing there (nor a folder
// to hold it) is success.
// DeleteDirBelow from the folder root its owner holds: a path below it (by
// its name as held, or where it stands) is reached from root itself, never
// from the path's name again, so a root moved or replaced meanwhile takes
// what lies below the folder held; a path not below it is refused (the
// refusal's line), as is a root not held. A held root removed meanwhile:
// nothing there, which the removal's line says ("Error deleting [<path>],
// errno [2]: the folder [<root>] it lies below was removed").
bool DeleteDirBelow(const kwfolder::Folder& root, const std::string& path, std::string& error);
bool DeleteDir(std::string path, std::string& error);
bool DeleteDir(std::string path);
// RemoveDirUnix and RemoveDir below the folder root their owner holds, as
// DeleteDirBelow reaches: never from the path's name again. RemoveDirUnix
// with removeSelf false empties the folder and keeps it; nothing there
// fails. RemoveDir: 0 when the entry is gone (or was never there), else the
// removal's error code.
bool RemoveDirUnix(const kwfolder::Folder& root, const char* path, std::string& error,
                   bool removeSelf);
int RemoveDir(const kwfolder::Folder& root, const char* path, std::string& error);

// Creation, copy and move. Each folder made is made from the handle of the
// one above it; the target of a copy is the root of every folder made in it
// (a link leading out of it refused, a link standing at a folder's place
// never written through), and a link below the folder copied or moved is
// copied as the link.
bool recursiveCreateDir(const char* path);
bool copyDirectory(const char* source, const char* target, bool clearReadOnly);
// Renames source to target when it can; otherwise copies the tree and removes
// the sources. False when a file could not be copied or a source could not be
// removed. The source is turned once into the folder that holds it; the
// rename, the copy and the removal of the source folder start from there (a
// link at the source's name followed inside its root, one leading out refused).
bool MoveDirectory(const char* source, const char* target);

// Listings (append to the caller's containers, never empty them).
bool GetItemList(std::string folder, std::list<std::string>& names, const int& kind);
bool GetFolderList(std::string folder, std::list<std::string>& names);
// The same for folder as its owner reached it (reached: how that went; held:
// the folder, named folder in the lines): listed from the handle, never from
// the name, with the same lines.
bool GetFolderListFrom(const CTqError& reached, const kwfolder::Folder& held,
                       const std::string& folder, std::list<std::string>& names);
bool GetFileList(std::string folder, std::list<std::string>& names);
bool GetAllFilesInDir(std::string root, std::string sub, std::vector<std::string>& files,
                      bool recursive);
// The same for held, the folder root names as its owner holds it: the folder
// sub ("" for held itself) reached below it (a link inside its root followed,
// one leading out refused with its line) and walked from its handle, never
// from the name; root names it in the lines and the entries' paths.
bool GetAllFilesInDirIn(const kwfolder::Folder& held, const std::string& root,
                        const std::string& sub, std::vector<std::string>& files, bool recursive);
bool GetRecursiveFilesNFol(std::string folder, std::vector<std::string>& items);
// The same for a folder its owner holds (held; folder names it in the lines
// and the entries' paths): walked from the handle, never from the name.
bool GetRecursiveFilesNFolIn(const kwfolder::Folder& held, const std::string& folder,
                             std::vector<std::string>& items);
bool RemoveExtraFilesFromList(std::list<std::string>& list, std::list<std::string>& keep);
// Calls visit with the name of each entry of the folder but "." and "..", in
// the order the folder lists them, until visit returns false. False when the
// folder is null or cannot be opened.
bool ForEachFolderEntry(const char* folder, const std::function<bool(const char* name)>& visit);

// Process and identity.
int GetCurrentProcessId();
bool KWImpersonateLoggedOnUser(void* token);
// True when the caller now works as user; for an empty user name there is
// nobody to impersonate and the result is true with a null token.
bool doImpersonateUser(std::string user, std::string password, void** token);
bool LaunchAppGetExitCode(std::string command, bool wait, unsigned int* exitCode, void* reserved);
int GetPhysicalNodeNameFromReg(std::string& name);
