// Names of service packs and updates, and the small text files that lie
// beside them: the update list of a service pack ("Updates.txt"), version
// files of install media, timestamp files of package folders, checksum files
// and description files.
//
// Service pack: "SP<major><minor>" (".exe" appended at a remote site).
// Update:       "<os>_<middle>_<last>" (".exe" appended at a remote site),
//               <os> an OS short name or a 900-layout prefix.
//
// Every function is reentrant: no state is kept between calls, each call
// makes its own logger, and the OS tables are only read (SetOSTypesInfo must
// have run before isOSShortNameInList is first used).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "platform/FullVersion.h"
#include "platform/KwFolder.h"
#include "platform/XMLEncoder.h"

// Kind of a name.
enum UPDATETYPE { UPDATETYPE_SERVICEPACK = 0, UPDATETYPE_UPDATE = 1 };

// Where a name was found: 0 a file name at a remote site (ends in ".exe"),
// 1 a name in the local cache. Other values count as 0 for the minimum
// lengths and as 1 for everything else.
enum UPDATE_FILE_LOC { UPDATE_FILE_LOC_REMOTE = 0, UPDATE_FILE_LOC_LOCAL = 1 };

// True when name follows the grammar of kind; otherwise false, with the
// reason logged.
bool isUpdateFileStrValid(const char* name, UPDATETYPE kind, UPDATE_FILE_LOC location);
bool isUpdateFileStrValid(const char* name, int kind, int location);

// True when name is the short name or the 900-layout prefix of an OS row
// whose id is neither 0 nor 5 (exact, case-sensitive).
bool isOSShortNameInList(const char* name);

// Appends the valid update names of folder + "/Updates.txt", in file order.
// Always true (an unreadable list is only logged).
bool GetSPUpdatesNew(const char* folder, std::vector<std::string>* names);
// The same for the list file relative (one or more components) below folder,
// a folder its owner holds: opened from its handle (a link inside its root
// followed, one leading out refused with its line), never found again from a
// path; shown names it in the lines. The path form turns folder +
// "/Updates.txt" once into the folder that holds it and reads it there.
bool GetSPUpdatesNew(const kwfolder::Folder& folder, const std::string& relative,
                     const std::string& shown, std::vector<std::string>* names);
bool GetSPUpdatesNew(const char* folder, std::list<std::string>& names);

// value := the rest of the first line that begins with key, less the one
// character that follows the key (a line with nothing after the key gives the
// empty text). False when the file cannot be read or no line begins with key.
bool ReadAttrFromFile(const std::string& path, std::string key, std::string& value,
                      unsigned long jobId);
// The same for the file relative (one or more components) below folder, a
// folder its owner holds: opened from its handle (a link inside its root
// followed, one leading out refused with its line), never found again from a
// path; shown names it in the lines. The path form turns its path once into
// the folder that holds the file and reads it there.
bool ReadAttrFromFile(const kwfolder::Folder& folder, const std::string& relative,
                      const std::string& shown, std::string key, std::string& value,
                      unsigned long jobId);

// text := the whole file without its line feeds. False, text untouched, when
// the file cannot be opened or read, or has more than maxBytes bytes (checked
// on its size before it is read; a checksum companion is read with
// kwcrc::kCompanionMaxBytes).
bool ReadFileInString(const std::string& path, std::string& text, unsigned long jobId,
                      size_t maxBytes = kXmlMaxFileBytes);
// The same for the file relative (one or more components) below folder, a
// folder its owner holds: reached from its handle (a link inside its root
// followed, one leading out refused with its line), never found again from a
// path; only a plain file is read (a pipe at the name is not waited on);
// shown names it in the lines.
bool ReadFileInString(const kwfolder::Folder& folder, const std::string& relative,
                      const std::string& shown, std::string& text, unsigned long jobId,
                      size_t maxBytes = kXmlMaxFileBytes);

// Fills sp from a version file. True on success.
bool SetSPVersionFromVersionFile(_SPVersion& sp, const std::string& path, unsigned long jobId,
                                 bool setReleaseAndBuild);

// Name, transaction id and revision of sp from "SP<n>_<transaction>_R<revision>".
// A missing piece reads as the empty text (number 0).
void GetSPversionFromSPFolderName(std::string folderName, _SPVersion& sp);

// The service pack named in an update text ("ServicePack 12 [Missing for x]")
// into sp; *missing becomes true on a " [Missing for" remark. Always true.
bool parseUpdateStr(std::string text, _SPVersion& sp, bool* missing);

// The first service-pack folder of the release of an install-media folder,
// reached from root, the folder its owner holds (the media path below it, by
// its name as held or where it stands).
bool getServicePackNumber(const kwfolder::Folder& root, std::string mediaPath, int osId,
                          _SPVersion& sp);

// The "UnixTime" value of a timestamp file, 0 when there is none; message
// (when not null) receives "-reduced-" or the reason for a 0.
int64_t ExtractTimestamp(const char* path, std::string* message);
// The same for the timestamp file relative (one or more components) below
// folder, a folder its owner holds, opened from its handle as
// ReadAttrFromFile's held form opens it; shown names it in the message.
int64_t ExtractTimestamp(const kwfolder::Folder& folder, const std::string& relative,
                         const std::string& shown, std::string* message);

// The first whitespace-separated word of a file, or "0".
std::string getChecksumFromFile(std::string path);
// The same for the file relative (one or more components) below folder, a
// folder its owner holds, opened from its handle as ExtractTimestamp's held
// form opens it; shown names it in the line of a file not there.
std::string getChecksumFromFile(const kwfolder::Folder& folder, const std::string& relative,
                                const std::string& shown);

// Shortens a comma-separated list to at most maxLength characters, then
// appends ",...". Always true.
bool TruncatePatchString(std::string& text, int maxLength);

// Orders by leading number (at most seven digits count), then by the rest
// without regard to case.
int CompareFirstLevelVersion(const char* a, const char* b);

// prefix := the first update file name of folder up to and including its
// second "_". False, prefix untouched, when there is none.
bool GetUnixUpdatePrefix(const char* folder, std::string& prefix);
