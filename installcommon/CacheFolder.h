// The folders a download job works in below its cache root.
//
// Every folder the job makes, writes into, renames in or removes from below
// its root is reached from the root (kwfolder::Reach: a link inside the root
// followed, one leading out refused), and what is done in it is done
// relative to that handle: a link swapped in later never leads a write or a
// removal out of the cache. A refusal is logged with its one line
// (kwfolder::RefusalLine). The root itself is the trusted start: the Folder
// its owner holds (a CacheRootHold), taken hold of once by the owner (the
// download job, where the request names it) and lent down, never found
// again from a path.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <memory>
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

// The cache root a folder verb works below, as its owner holds it: a Folder
// the owner holds (a job's, lent for the owner's length; passed as is). An
// object that was lent no root (NotLent) holds none, and every folder below
// it fails as a root not there does (a missing folder); its name is never
// looked up.
class CacheRootHold {
 public:
  // A root its owner holds; it outlives this object.
  CacheRootHold(const kwfolder::Folder& held) : m_held(&held) {}  // NOLINT: a held root as is
  // The root name, lent by no owner: nothing is held (ENOENT: nothing lies
  // below it).
  static CacheRootHold NotLent(const std::string& name);

  // The root held; null when none was lent.
  const kwfolder::Folder* Held() const { return m_held; }
  // What a folder below a root not lent meets.
  const CTqError& Failure() const { return m_failure; }
  // The root's name, for the lines of a folder below it.
  std::string Name() const;

  // The same root, with a folder outside it that files are also read from
  // (an installer cache a retrieval chose as its previous level), held where
  // it was chosen: what is read below that folder is read from it, never
  // from its name again. Nothing is written or removed there.
  CacheRootHold AlsoReading(std::shared_ptr<const kwfolder::Folder> outside) const;
  // That folder; null when there is none.
  const kwfolder::Folder* Outside() const { return m_outside.get(); }

 private:
  CacheRootHold() = default;
  const kwfolder::Folder* m_held = nullptr;
  std::string m_name;  // a root not held: the name it was asked by
  CTqError m_failure;
  std::shared_ptr<const kwfolder::Folder> m_outside;
};

class CacheFolder {
 public:
  // Reaches folder below root (kwfolder::Reach from the root held; made with
  // the missing folders below it with create). Below a root not held, the
  // folder fails as the hold failed.
  CacheFolder(const CacheRootHold& root, const std::string& folder, bool create,
              IPatchEvent& events, const char* tag);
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
  void Reached(const CTqError& error, const std::string& root, IPatchEvent& events,
               const char* tag);
  std::string m_path;
  kwfolder::Folder m_folder;
  int m_error = 0;
  bool m_refused = false;
};

// The folder and the name of path, trailing slashes aside: false when it
// names no entry of a folder (no slash, or nothing after the last).
bool SplitPath(const std::string& path, std::string& folder, std::string& name);

// Removes path (a file or a link itself; with folders, also a folder with
// all it holds) below root, its parent reached as CacheFolder reaches it. 0
// when it was removed or was not there; an error code otherwise (a refused
// folder is logged), with what the failure met in failure when given.
int RemoveBelowCacheRoot(const CacheRootHold& root, const std::string& path, IPatchEvent& events,
                         const char* tag, bool folders = true, RemovalFailure* failure = nullptr);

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
// The same for the file path as its open went (opened; file the file,
// borrowed, when it succeeded): the one body of both, its lines and codes.
int CalculateCRCOfOpened(bool standard, const CTqError& opened, const kwio::KwFd& file,
                         const std::string& path, unsigned long& crc, IPatchEvent& events);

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
