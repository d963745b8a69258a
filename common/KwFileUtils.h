// File and folder helpers: path separators, existence, emptiness and size
// tests, recursive deletion, creation, copy and move, folder listings, and a
// few process and identity functions.
//
// None of these functions throws; each reports through its result and logs
// its failures. Walks never follow a symbolic link into another tree: a link
// is handled as the link itself (listed, copied or removed as a link), never
// as the folder it may point to.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

// Path separators, in place. The text forms leave a null pointer alone.
void UnixPath(std::string& path);
void WinPath(std::string& path);
void UnixPath(char* path);
void WinPath(char* path);

// Tests and sizes.
bool IsADirectory(const char* path);
bool isFilePresent(const char* path);
bool IsFileEmpty(const char* path);
bool IsFolderEmpty(const char* path);
bool GetRegularFileSize(const char* path, uint64_t& size);
bool GetDirectorySize(const char* path, uint64_t& size);

// Deletion. A path below the host's root (or, for DeleteDirBelow, below
// root) is reached from the root's handle without following a link on any
// component below it (a link there refuses the deletion with a line); a
// folder is moved into a private folder of the service below the same root
// before it is emptied (kwremove::RemoveFolder), so that the removal never
// works in a folder that has left the tree. Nothing there is success.
bool DeleteDirBelow(const std::string& root, const std::string& path, std::string& error);
// Opens folder as DeleteDirBelow reaches what it removes: from root's handle
// (root as named, or resolved) without following a link below it; a folder
// not below root is opened as it is named. The handle or -1 (errno set: ELOOP
// or ENOTDIR for a link or a file where a folder is expected; blocked, when
// given, receives the component that stood in the way).
int OpenFolderFromRoot(const std::string& root, const std::string& folder,
                       std::string* blocked = nullptr);
// Removes the file or link path, its folder reached as OpenFolderFromRoot
// reaches it. 0 or the errno: ENOENT when nothing is there, EISDIR for a
// folder (left alone), ELOOP or ENOTDIR for a link or a file on the way.
int RemoveFileBelow(const std::string& root, const std::string& path);
// Opens folder as the walks, copies, moves and creations of this file reach
// what they work on: a folder below root (as named, or resolved) from root's
// handle with no link followed below it; any other folder from "/" with no
// link on any component. A relative folder is taken from the working folder.
// With create, the missing folders are made (0755) on the way. The handle or
// -1 (errno set: ELOOP or ENOTDIR for a link or a file where a folder is
// expected; blocked, when given, receives the component in the way).
int OpenNamedFolder(const std::string& root, const std::string& folder, bool create,
                    std::string* blocked = nullptr);
// recursiveCreateDir below root: the handle of the folder made (or found),
// or -1 (errno set) after recursiveCreateDir's line naming the folder that
// could not be made or passed.
int CreateDirBelow(const std::string& root, const std::string& path);
bool DeleteDir(std::string path, std::string& error);
bool DeleteDir(std::string path);
bool RemoveDirUnix(const char* path, std::string& error, bool removeSelf);
int RemoveDir(const char* path, std::string& error);

// Creation, copy and move, each folder reached as OpenNamedFolder reaches it
// below the host's root and every entry below it from its folder's handle:
// no link is followed on the way to a folder made or written in, nor below
// the folder copied or moved (a link there is copied as the link).
bool recursiveCreateDir(const char* path);
bool copyDirectory(const char* source, const char* target, bool clearReadOnly);
// Renames source to target when it can; otherwise copies the tree and removes
// the sources. False when a file could not be copied or a source could not be
// removed.
bool MoveDirectory(const char* source, const char* target);

// Listings (append to the caller's containers, never empty them).
bool GetItemList(std::string folder, std::list<std::string>& names, const int& kind);
bool GetFolderList(std::string folder, std::list<std::string>& names);
bool GetFileList(std::string folder, std::list<std::string>& names);
bool GetAllFilesInDir(std::string root, std::string sub, std::vector<std::string>& files,
                      bool recursive);
bool GetRecursiveFilesNFol(std::string folder, std::vector<std::string>& items);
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
