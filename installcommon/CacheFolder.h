// The folders a download job works in below its cache root.
//
// Every folder the job makes, writes into, renames in or removes from below
// its root is reached from the root (kwfolder::Reach: a link inside the root
// followed, one leading out refused), and what is done in it is done
// relative to that handle: a link swapped in later never leads a write or a
// removal out of the cache. A refusal is logged with its one line
// (kwfolder::RefusalLine). The root itself is the trusted start: best the
// Folder its owner holds (no root opened again, none found from the path).
// Without a root (an empty one) a folder is a path from outside, reached at
// the edge (kwhost::ReachFromOutside: from the configured root it lies
// below; below none, as named).
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <string>

#include "installcommon/IPatchEvent.h"
#include "platform/CTqError.h"
#include "platform/KwFd.h"
#include "platform/KwFolder.h"

namespace nPatchDownload {

// What a removal that failed met: the errno of the call that failed (0 when
// the failure lies inside a folder's tree) and the platform's error for it,
// whose code is the one the removal returns and whose text names the error
// and the path it met.
struct RemovalFailure {
  int systemError = 0;
  CTqError error;
};

class CacheFolder {
 public:
  // Reaches folder below root, a path that arrives from outside (a setting's
  // value, a caller's string): the root is taken hold of at the edge
  // (kwhost::HoldRootFromOutside), then the folder below it; with create, the
  // missing folders (the root's too) are made. An owner that holds its root
  // passes the Folder (below).
  CacheFolder(const std::string& root, const std::string& folder, bool create, IPatchEvent& events,
              const char* tag);
  // The same below the root its owner holds (kwfolder::Reach from root).
  CacheFolder(const kwfolder::Folder& root, const std::string& folder, bool create,
              IPatchEvent& events, const char* tag);
  // Below held, the root its owner holds, when there is one; else below the
  // root named root, as the constructor that takes a string reaches it.
  CacheFolder(const kwfolder::Folder* held, const std::string& root, const std::string& folder,
              bool create, IPatchEvent& events, const char* tag);
  ~CacheFolder();
  CacheFolder(const CacheFolder&) = delete;
  CacheFolder& operator=(const CacheFolder&) = delete;

  bool IsOpen() const { return m_folder.IsOpen(); }
  // The folder is not there (without create): nothing was refused.
  bool Missing() const { return !IsOpen() && m_error == ENOENT; }
  // The errno of a folder that could not be reached (0 when open).
  int Error() const { return m_error; }
  // A link leading out of the root, a file where a folder is expected, or a
  // folder not below the root (logged). A folder below the root that may not
  // be searched or made for want of rights is not refused: Error() is its
  // EACCES.
  bool Refused() const;
  // The error code (CTqError) of a folder that could not be reached.
  int ErrorCode() const;
  // The folder reached, for the verbs of kwfolder::Folder.
  const kwfolder::Folder& Get() const { return m_folder; }
  int Fd() const { return m_folder.Fd(); }
  const std::string& Path() const { return m_path; }
  // The path of an entry of the folder, for logs and for callers that work
  // by path once the folder was reached.
  std::string Child(const std::string& name) const;

  // Removes the entry name, with all it holds when it is a folder (a link is
  // removed itself); a missing entry is success. 0 or an error code (what the
  // failure met in failure, when given).
  int Remove(const std::string& name, RemovalFailure* failure = nullptr) const;
  // The same for a file or a link only: a folder there stays (an error).
  int RemoveFile(const std::string& name, RemovalFailure* failure = nullptr) const;
  // Copies the file source (content and permission bits) into the entry
  // name: written beside it and renamed over it, so a link standing at the
  // name is replaced, never written through. 0 or an error code.
  int CopyIn(const std::string& source, const std::string& name) const;

 private:
  void ReachNamed(const std::string& root, bool create, IPatchEvent& events, const char* tag);
  void ReachHeld(const kwfolder::Folder& root, bool create, IPatchEvent& events, const char* tag);
  void Reached(const CTqError& error, const std::string& root, IPatchEvent& events,
               const char* tag);
  std::string m_path;
  kwfolder::Folder m_folder;
  int m_error = 0;
  bool m_refused = false;
};

// Removes path (a file or a link itself; with folders, also a folder with
// all it holds) below root, its parent reached as CacheFolder reaches it. 0
// when it was removed or was not there; an error code otherwise (a refused
// folder is logged), with what the failure met in failure when given.
int RemoveBelowCacheRoot(const kwfolder::Folder& root, const std::string& path, IPatchEvent& events,
                         const char* tag, bool folders = true, RemovalFailure* failure = nullptr);
// The same below a root named by a path (reached at the edge, as the
// CacheFolder constructor that takes a string reaches it).
int RemoveBelowCacheRoot(const std::string& root, const std::string& path, IPatchEvent& events,
                         const char* tag, bool folders = true, RemovalFailure* failure = nullptr);
// Below held when its owner holds one, else below the root named root.
int RemoveBelowCacheRoot(const kwfolder::Folder* held, const std::string& root,
                         const std::string& path, IPatchEvent& events, const char* tag,
                         bool folders = true, RemovalFailure* failure = nullptr);

// Copies the file source to destination, whose folder lies below root and
// is reached (made when missing) as CacheFolder reaches it. 0 or an error
// code (a refused folder is logged).
int CopyIntoCacheFolder(const kwfolder::Folder& root, const std::string& source,
                        const std::string& destination, IPatchEvent& events, const char* tag);
// The same below a root named by a path (reached at the edge).
int CopyIntoCacheFolder(const std::string& root, const std::string& source,
                        const std::string& destination, IPatchEvent& events, const char* tag);
// Below held when its owner holds one, else below the root named root.
int CopyIntoCacheFolder(const kwfolder::Folder* held, const std::string& root,
                        const std::string& source, const std::string& destination,
                        IPatchEvent& events, const char* tag);

// Copies the file source, named by a path alone, into the entry name of the
// folder into, as kwfolder::Folder::CopyIn writes it (content and permission
// bits; a link standing at the name replaced, never written through). The
// source is opened in its folder reached from the configured root it lies
// below (kwhost::RootOf; below none, as named), a link at its name followed as the folders are (one
// leading out refused); only a regular file is copied (EISDIR for a folder, EINVAL for anything
// else).
CTqError CopyFileByPathIn(const kwfolder::Folder& into, const std::string& source,
                          const std::string& name);

// The CRC-32 of the file name (one or more components) of folder, a folder
// its owner reached, as CPatchInstallCommon::CalculateCRC takes a file's
// (its lines, its codes): opened there (a link inside the root followed, one
// leading out refused), never found again from a path.
int CalculateCRCBelow(bool standard, const kwfolder::Folder& folder, const std::string& name,
                      unsigned long& crc, IPatchEvent& events);

// Unpacks the archive name of the folder archiveFolder, with the folder
// names of its entries, into destination, a folder its owner reached and
// holds (C7zip, the folder-held form), as CPatchInstallCommon::ExtractZipFile
// unpacks a whole archive (its lines, its codes; the destination is not made
// here, so a failure leaves it as it was). baseFolder: the platform's base
// folder, as C7zip takes it.
int ExtractArchiveBelow(const std::string& baseFolder, const kwfolder::Folder& archiveFolder,
                        const std::string& archive, const kwfolder::Folder& destination,
                        bool quiet);

}  // namespace nPatchDownload
