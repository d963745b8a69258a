// Archive extraction in the style of the 7-Zip command line.
//
// C7zip unpacks the archives that installers and downloads bring (zip, 7z,
// tar and its compressed forms, ...: every format the archive library reads;
// the format given to the constructor is only what the caller expects, the
// reader finds the real one itself).
//
// Extraction is confined to the destination folder:
//  - an entry with an absolute name or a ".." component is refused;
//  - a symbolic link may not point outside the destination (absolute target,
//    or a relative one that climbs out, directly or through other links of
//    the archive), and nothing is ever written through a link;
//  - a hard link must name a regular file of the same archive;
//  - devices, pipes and sockets are refused;
//  - set-user-id, set-group-id and sticky bits are dropped, owners are not
//    restored.
// What one extraction writes is bounded: each entry's declared size and the
// bytes actually written count against the free space of the destination's
// file system (less a margin) and a total cap, the registry number
// "Archives" / "nMaxExtractedMB" (default 16384, that is 16 GiB); an entry
// that writes more than it declared stops the extraction.
// A refused entry fails the whole extraction. Entries are first unpacked into
// a fresh private folder (mode 0700) inside the destination and moved into
// place only when the whole archive was read without fault, so a failed
// extraction leaves the destination exactly as it was. Moving into place
// replaces files and links of the same name; it never removes a folder of
// the destination (a folder where the archive has a file is a conflict,
// found before anything moves).
// A destination named by its path is turned once: the folder that holds it
// reached from the configured root it lies below (kwhost::RootOf; below
// none, as named; made with its missing parents when missing), the
// destination reached (made when missing) from that folder; a destination
// its caller holds is taken as held. Everything below it goes from its
// handle: entries are made in
// the private folder, its folders reached with no link followed
// (kwfolder::kNoLinks), each entry made without following a link (mkdirat,
// openat with O_NOFOLLOW | O_EXCL, symlinkat, linkat); where each link of
// the archive leads is told by the folder vocabulary from the private
// folder (kwfolder::Folder::CheckLink); what was unpacked is moved
// into place with renameat between two handles, every folder of the
// destination on the way reached from the destination (a link inside its
// root followed, one leading out refused). A folder of the destination
// replaced by a link leading out during the extraction fails it; nothing is
// ever written or moved through such a link.
#pragma once

#include <string>

#include "platform/CTqError.h"
#include "platform/KwFolder.h"

// The destination of an extraction its caller names by its path, turned
// once (TurnExtractionDestination): when it is missing, the folder that
// holds it, held, and its name there, from which it is made and reached,
// never from the path again.
struct ExtractionDestination {
  kwfolder::Folder parent;
  std::string name;
  // The destination reached from parent (not made): ENOENT when missing,
  // ENOTDIR for a file there, a link leading out refused (IsRefusal).
  CTqError Reach(kwfolder::Folder& folder) const;
};

// Turns destination (absolute, or relative to the working folder) once,
// where it arrives: reached from the configured root it lies below
// (kwhost::ReachFromOutside; below none, as named, a root of its own) into
// folder; when it is missing (ENOENT), the folder that holds it is reached
// so, made along its path when missing, into out (its name with it).
CTqError TurnExtractionDestination(const std::string& destination, ExtractionDestination& out,
                                   kwfolder::Folder& folder);

class C7zip {
 public:
  // What the caller expects to unpack. The value is checked, not used to
  // choose a reader.
  enum CompressionFormat : int {
    FORMAT_7Z = 1,
    FORMAT_ZIP = 2,
    FORMAT_TAR = 3,
    FORMAT_GZIP = 4,
    FORMAT_BZIP2 = 5,
    FORMAT_XZ = 6
  };

  // baseFolder: the platform's base folder, where the real product keeps its
  // 7-Zip code; Initialize() requires it to be an existing folder.
  C7zip(const std::string& baseFolder, CompressionFormat format);
  ~C7zip();

  C7zip(const C7zip&) = delete;
  C7zip& operator=(const C7zip&) = delete;

  // Fails when the base folder is not an existing folder or the format is
  // not one of the list above.
  CTqError Initialize();

  // Every entry, with its folder names, below destination (created with its
  // parents when missing).
  CTqError ExtractFilesWithFullPathsFromArchive(const std::string& archive,
                                                const std::string& destination);
  // The same into destination, a folder its caller reached and holds open
  // (the archive named by its path): the destination is not found again
  // from a path, so a folder above it renamed meanwhile is still where the
  // extraction writes, and it is not made here.
  CTqError ExtractFilesWithFullPathsFromArchive(const std::string& archive,
                                                const kwfolder::Folder& destination);
  // The same for the archive named archive in the folder archiveFolder
  // (opened there: a link inside its root followed, one leading out
  // refused), into destination, a folder its caller reached and holds open:
  // neither is found again from a path, so a folder above them renamed
  // meanwhile is still where the extraction reads and writes.
  CTqError ExtractFilesWithFullPathsFromArchive(const kwfolder::Folder& archiveFolder,
                                                const std::string& archive,
                                                const kwfolder::Folder& destination);

  // Runs one command in 7-Zip syntax. Supported:
  //   e <archive> -o<folder> [-r] <name>... [-y]
  // extracts the regular files whose name matches one of the names (wildcards
  // * and ?; a name without "/" is matched against the file name alone, so
  // with or without -r files are found in every sub-folder) without their
  // folder names into <folder>. Without -y an existing file of the same name
  // is a conflict and nothing is extracted. Tokens are separated by blanks;
  // double quotes group (and may appear inside a token: -o"my dir"). A token
  // is a switch only when it begins with an unquoted "-". No entry matched is
  // a failure.
  CTqError RunCommandLine(const std::string& commandLine);
  // The same into output, a folder its caller reached and holds open: the
  // -o switch, still required, names it in the texts only, and nothing is
  // found from that name.
  CTqError RunCommandLine(const std::string& commandLine, const kwfolder::Folder& output);

  const std::string& GetBaseFolder() const { return m_baseFolder; }

 private:
  std::string m_baseFolder;
  CompressionFormat m_format;
  bool m_initialized;
};
