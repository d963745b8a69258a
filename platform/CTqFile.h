// The platform's file, folder and path classes.
//
// Every call returns a CTqError (IsError() when its code is negative; the text
// names the path). Folder listings with the pattern "*" never yield "." or "..".
// Walks never follow symbolic links: a link is neither descended into nor
// reported to a walk callback. Changes below a root go through the folder
// vocabulary (platform/KwFolder.h), not through a path. A path given to
// CTqFile::Open, CTqFile::Stat or to CTqDirectory's calls is reached once
// from the configured root it lies below (kwhost::ReachFromOutside: a link
// inside the root followed, one leading out refused with its line as the
// error's text); the rest is done from the folder reached.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/CTqError.h"
#include "platform/CTqString.h"
#include "platform/KwFd.h"
#include "platform/KwLibraryLoad.h"

class CTqFile {
 public:
  CTqFile() = default;
  ~CTqFile();
  CTqFile(const CTqFile&) = delete;
  CTqFile& operator=(const CTqFile&) = delete;

  // Opens path with POSIX open flags (0 read-only; 0x41 = O_WRONLY|O_CREAT;
  // O_TRUNC, O_APPEND, O_EXCL as usual) and creation permission bits
  // (0x100 = 0400 owner read, 0x80 = 0200 owner write, ...). The descriptor is
  // close-on-exec. An open file is closed first.
  CTqError Open(const char* path, int flags = 0, int permission = 0644);
  CTqError Close();
  bool IsOpen() const { return static_cast<bool>(m_fd); }
  // The open descriptor (or -1); it stays this object's, closed by Close().
  int GetFd() const { return m_fd.get(); }

  // Reads up to size bytes; bytesRead 0 at the end of the file.
  CTqError Read(void* buffer, size_t size, size_t& bytesRead);
  // whence: SEEK_SET, SEEK_CUR, SEEK_END; newPosition (when given) receives the new offset.
  CTqError Seek(long long offset, int whence, long long* newPosition = nullptr);

  // Status of path, following a final symbolic link that stays inside its
  // root (one leading out: the refusal); a folder as it is reached, anything
  // else through the folder that holds it, never by the path.
  static CTqError Stat(const char* path, struct stat* status);
  static CTqError Stat(const char* path, struct stat& status) { return Stat(path, &status); }

 private:
  kwio::KwFd m_fd;
  std::string m_path;
};

// Walk callback: parent folder, entry name, entry is a folder, caller's context.
// Returning an error stops the walk; the walk returns that error.
typedef CTqError (*CTqWalkCallback)(const char* parent, const char* name, bool isFolder,
                                    void* context);

class CTqDirectory {
 public:
  CTqDirectory() = default;
  ~CTqDirectory();
  CTqDirectory(const CTqDirectory&) = delete;
  CTqDirectory& operator=(const CTqDirectory&) = delete;

  // Starts a listing of folder; pattern is a shell pattern ("*" all entries).
  // "." and ".." are never listed. The flag is accepted for compatibility
  // (entries of every type are listed either way).
  CTqError Open(const char* folder, const char* pattern = "*", bool flag = true);
  // The next entry's bare name; done is true (and entry empty) when the listing is exhausted.
  CTqError GetEntry(CTqString& entry, bool& done);
  CTqError GetEntry(std::string& entry, bool& done);
  CTqError Close();
  bool IsOpen() const { return m_open; }

  // True when folder is an existing folder without entries; false otherwise
  // (also when it is not a folder or cannot be read).
  static bool IsEmpty(const char* folder);
  // Total and free bytes of the volume that holds path (free = available to this user).
  static CTqError GetSpaceUsage(const char* path, uint64_t& totalBytes, uint64_t& freeBytes);
  // Walks folder and calls callback(parent, name, isFolder, context) for each
  // entry. depth 0: the folder's own entries; n > 0: n levels further down;
  // -1: the whole tree. reportFolders: folders are reported too (before their
  // contents); false reports files only. Symbolic links are skipped.
  static CTqError Walk(const char* folder, void* context, int depth, bool reportFolders,
                       CTqWalkCallback callback);

 private:
  bool m_open = false;
  std::vector<std::string> m_names;  // the folder's names, read at Open
  size_t m_next = 0;                 // the next of them to give
  CTqError m_failure;                // the listing's failure after those names
  std::string m_folder;
  std::string m_pattern;
};

// Path text helpers (paths joined with "/").
class FXPath {
 public:
  // a + "/" + b without doubling the separator; either may be empty.
  static std::string Join(const std::string& a, const std::string& b);
};

// Run-time loaded library (platform/KwLibraryLoad.h): a path's file is
// opened in its folder and that open file loaded; a name without "/" is the
// loader's to find among the system's libraries.
class CTqLibrary {
 public:
  explicit CTqLibrary(bool unloadOnDestroy = true);
  ~CTqLibrary();
  CTqLibrary(const CTqLibrary&) = delete;
  CTqLibrary& operator=(const CTqLibrary&) = delete;

  // Loads the library name (a path, or a soname looked up by the dynamic
  // loader); now: resolve all symbols at once.
  CTqError Load(const char* name, bool now = true);
  // Loads the open library file fd (read, a regular file: one a caller
  // opened at its path with kwlib::OpenPath), named name in the texts; fails
  // as Load fails.
  CTqError LoadOpened(int fd, const std::string& name, bool now = true);
  // What Load answers when the library name did not load for why (the
  // loader's words, or those of the open of its file): ERROR_MOD_NOT_FOUND.
  static CTqError NotLoaded(const std::string& name, const CTqError& why);
  // Address of an exported symbol, null when absent (error tells why when given).
  void* GetProcAddress(const char* symbol, CTqError* error = nullptr) const;
  CTqError Unload();

 private:
  bool m_unloadOnDestroy;
  kwlib::Library m_library;
};
