// KwMakeTar: a writer of ustar archives for the platform's other programs.
//
// A caller creates the archive, adds files and folders named by paths
// relative to a base folder (or to the current directory when no base folder
// is set), and closes it:
//
//   KwMakeTar tar;
//   tar.SetBaseFolder("/opt/media");
//   if (!tar.CreateTar("/tmp/media.tar") || !tar.AddFolderRelative("Unix", "bin,lib") ||
//       !tar.CloseTar())
//     fprintf(stderr, "%s\n", tar.GetErrorText().c_str());
//
// The archive is a sequence of 512-byte blocks in records of 10,240 bytes: a
// header per member, a file's data padded to whole blocks, two zero blocks at
// the end and zero blocks up to a whole record. Member names longer than 99
// characters are split into the ustar prefix and name fields. Numbers that do
// not fit their octal field (ids above 2097151, sizes of 8 GiB and more,
// times outside the field) are written in the base-256 form that GNU tar,
// bsdtar and Python's tarfile read.
//
// The path an add names (the base folder and the relative path) is turned
// once, where the add begins, into a folder reached through the folder
// vocabulary from the configured root it lies below (taken as named below
// none); everything the add archives is then reached from that hold: the
// folder's depth and header, its walk (kwtree::Walk, files read from their
// folder's handle) and what its links lead to. A tree deeper than the walks
// go (kwtree::kMaxPathWalkDepth) is refused whole, before any of it is
// archived, with kwtree::TooDeepLine as the error text. Symbolic links that
// stay inside the root are followed: a link to a file is archived with its
// target's size and content, a link to a folder is walked as a folder. A
// link that leads out of the root is refused: the add fails and its error
// text names the link and where it leads (nothing is skipped without a
// word). A walk that would enter a folder already on its own path (a link
// loop) stops with an error. Members that
// are neither files nor folders (devices, pipes, sockets) are refused, since
// reading them may block or never end.
//
// Every operation that can fail returns false and leaves its reason in the
// error text. The archive is written through a record-aligned buffer; the
// bytes are those of block-by-block writing.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/KwFd.h"
#include "platform/KwFolder.h"
#include "platform/KwTreeWalk.h"

class KwMakeTar {
 public:
  KwMakeTar();
  // Closes an open archive without writing its end (what was added stays).
  ~KwMakeTar();

  KwMakeTar(const KwMakeTar&) = delete;
  KwMakeTar& operator=(const KwMakeTar&) = delete;

  // Creates or truncates the archive (mode 0644 before the process's
  // file-creation mask) and opens it for writing. Its folder is reached
  // through the folder vocabulary (from the configured root it lies below,
  // kwhost::RootOf: a link that stays inside is followed, one that leads
  // out refused and named in the error text; a relative path is taken from
  // the working folder), and a link at its name is refused: nothing is written through
  // a link. An archive this object still has open is closed first as the
  // destructor closes it.
  bool CreateTar(const char* archivePath);
  // Builds and writes the header block of one member from its file status.
  bool WriteHeaderBlock(const char* memberName, const struct stat* status);
  // Header and data of one file.
  bool AddFileRelative(const char* relativePath);
  // The folder's header and, recursively, its entries. With a filter (a
  // comma-separated list), only the top folder's entries whose names occur
  // in "<filter>," are archived; every sub-folder is archived whole.
  bool AddFolderRelative(const char* relativeFolder, const char* filter = nullptr);
  // Writes the end of the archive and closes it; false when a write or the
  // close failed (the archive is then incomplete).
  bool CloseTar();

  // The folder the relative paths are taken from ("" = current directory).
  void SetBaseFolder(const std::string& folder) { m_baseFolder = folder; }
  const std::string& GetBaseFolder() const { return m_baseFolder; }
  // The text of the last failure.
  const std::string& GetErrorText() const { return m_errorText; }
  // Files added since construction.
  int GetFileCount() const { return m_fileCount; }

 private:
  // The failure text formatted into the message buffer, copied to the error text.
  void SetError(const char* format, ...) __attribute__((format(printf, 2, 3)));
  std::string FileSystemPath(const std::string& relative) const;
  // Appends bytes to the archive through the output buffer; a null data
  // appends size zero bytes.
  bool Append(const char* data, size_t size);
  bool AppendZeros(size_t size);
  bool Flush();
  // The folder's header and its tree, on the library's walk; level: how far
  // below the folder AddFolderRelative archives it lies (a link to a folder
  // is walked as a folder of its own).
  bool AddFolder(const kwfolder::Folder& folder, const std::string& relative,
                 const std::string& path, const char* filter, int level);
  // False (error text set) when the folder is on the path of the walk already.
  bool EnterFolder(const std::string& path, const struct stat& status);
  struct FolderWalk;  // the walk of one folder (KwMakeTar.cpp)
  kwtree::Next EnterEntry(FolderWalk& walk, const kwtree::Entry& e);
  // The file (or link to one) name in folder, looked at and opened from it.
  bool AddFileFrom(const kwfolder::Folder& folder, const std::string& name,
                   const char* relativePath, const std::string& path);
  // A regular file the walk found, opened from its folder's handle.
  bool AddWalkedFile(const kwtree::Entry& e, const std::string& relative);
  // Header and data of the open file with its status.
  bool AddOpenFile(const char* relativePath, const std::string& path, kwio::KwFd& file,
                   const struct stat& status);

  char m_block[512];
  char m_message[512];
  std::string m_errorText;
  kwio::KwFd m_archive;  // the open archive, none when no archive is open
  std::string m_baseFolder;
  char m_separator = '/';
  int m_blockingFactor = 20;
  int m_recordSize = 10240;
  int m_positionInRecord = 0;
  int m_fileCount = 0;

  std::vector<char> m_out;  // bytes not yet written to the archive
  size_t m_outUsed = 0;
  int m_lastErrno = 0;                           // errno of the last failed archive write
  std::vector<std::pair<dev_t, ino_t> > m_walk;  // folders on the current walk path
};
