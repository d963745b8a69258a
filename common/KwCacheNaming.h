// Names of the folders of a software cache.
//
// Two layouts live side by side: the update tree "/KWUpdates/" of releases up
// to id 15 and the media tree "/KWMedia/" (or "KWMedia-Staging") of releases
// from id 16. Each builder turns a release id, an operating-system id, an
// update type, a service-pack version and a few flags into a path or a path
// tail, joined with "/". Apart from GetHighestSP and HighestSPIn none touches
// the file system.
//
// "Appends" means the result is added to the text already in the output (the
// caller puts the cache root or another prefix there first); "replaces" means
// the output is emptied first. The tables of the OS and update-type
// vocabulary must have been filled before the first call.
#pragma once

#include <string>

#include "common/KwOSTypes.h"
#include "platform/CTqError.h"
#include "platform/FullVersion.h"
#include "platform/KwFolder.h"

// ---- Media folders

// out := root (when given), then "/KWMedia/" (or "/KWMedia-Staging/"), the
// release name, "/<subFolder>" (when given), then "/Windows" (family 1) or
// "/Unix" (family 2). Returns out's text.
const char* GetPackageLocation(std::string& out, const char* releaseName, PushUpdOSType family,
                               const char* root, bool staging, const char* subFolder);
// Release id 0 means 16; the release name is GetRelNameFromId of the id.
const char* GetPackageLocation(std::string& out, int releaseId, PushUpdOSType family,
                               const char* root, bool staging, const char* subFolder);
// Builds the path into a new empty text and copies it, with its terminating
// zero, into buffer; returns buffer. bufferSize > 0 is the size of buffer: a
// path that does not fit is not copied and buffer receives the empty text.
// bufferSize <= 0 leaves the size unchecked (the caller guarantees room).
char* GetPackageLocation(char* buffer, int bufferSize, const char* releaseName,
                         PushUpdOSType family, const char* root, bool staging,
                         const char* subFolder);

// Appends the install-media folder of a release (family 2 when unix).
void GetSeedDir(std::string& out, int releaseId, bool unix);
// Appends the install-media folder: family 1 for OS id 1, family 2 otherwise.
void FindPkgPathForOS(std::string& out, int osId, int releaseId);
// Appends the install-media folder (family by IsUnix); for a non-UNIX id then
// "/" when addSlash and "<cpu>/" when addCpuFolder. Returns true.
bool FindPkgPath(int releaseId, int osId, std::string& out, bool addSlash, bool addCpuFolder);
// Appends "/AdditionalPackages", then "/<cpu>/" (non-UNIX) or "/Unix".
void FindMiscPkgPath(std::string& out, int osId);
// "/KWMedia/<rel>".
std::string GetCacheReleaseFolder(int releaseId);

// ---- Loose-update folders

std::string GetLooseUpdateFolder(int releaseId, int osId, bool staging, bool osFolderOnly);
std::string GetLooseUpdateFolderNew(int osId, bool osFolderOnly);
// OS id 0 or 5: false, out untouched. Otherwise appends the folder; true.
bool FindInstallUpdPathForOS(int releaseId, int osId, std::string& out);

// ---- Update-tree and service-pack folders (false, out untouched, for OS id 0 or 5)

bool FindPathForMainOS(int releaseId, int osId, std::string& out);                 // replaces
bool FindNewPathForMainOS(int releaseId, int osId, std::string& out);              // replaces
bool FindNewPathForOS(int releaseId, int osId, int updateType, std::string& out);  // appends
bool FindPathForOS(int releaseId, int osId, int updateType, std::string& out);     // appends
bool FindNewSPPathForOS(int osId, _SPVersion sp, std::string& out);                // appends
bool FindSPPathForOS(int osId, _SPVersion sp, std::string& out);                   // appends

// ---- Highest service pack

// The greatest version among the entries of folder whose names begin with
// "SP"; false, highest untouched, when the folder cannot be opened. The path
// is turned once (a link leading out of its root refused with its line) and
// the folder reached is read by HighestSPIn: a folder reached answers true
// with what its listing gave, whole or not (the default version when it
// gave nothing).
bool GetHighestSP(_SPVersion& highest, const char* folder);
// The one body of the highest service pack: highest := the greatest version
// among the names of the reached folder that begin with "SP" (the default
// version when none does). The error of the listing: one that fails part-way
// still counts the names it read before, and each caller decides what such a
// listing answers.
CTqError HighestSPIn(const kwfolder::Folder& folder, _SPVersion& highest);
