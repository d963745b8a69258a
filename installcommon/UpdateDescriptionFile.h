// The reader of an update description file ("update.ini", "<update name>.ini",
// "KWUpdatePack_Update.ini"): the lines of one file into an INIInfoForPatch,
// and the key rules that the cache reader's stream reader shares with it.
// The cache reader (KWUpdateCache::ReadUpdateINIFile) and the install-common
// utilities (CPatchInstallCommon::GetTransIdForUpdate) both read through it.
#pragma once

#include <map>
#include <string>

#include "common/INIInfoForPatch.h"
#include "platform/CTqError.h"
#include "platform/EvDebug.h"
#include "platform/KwFolder.h"

namespace kwupdatedesc {

// The path of an update's description file, in '/' form: fileName (when
// empty, "KWUpdatePack_Update.ini" for an update pack, else "update.ini") in
// folder, or in its "Config" folder with inConfig.
std::string DescriptionFilePath(const std::string& folder, bool inConfig, bool updatePack,
                                const std::string& fileName);

// Reads the description file at path into info, line by line: 1 when the
// whole file was read; 0 when it cannot be opened or read, with the line
// "Failed to open update.ini file [%s] with errno [%d]" (or "Failed to read
// ...") written to logger under "[ReadUpdateINIFile]" and the job.
int ReadDescriptionLines(const std::string& path, INIInfoForPatch& info, EvDebug& logger,
                         long long job);
// The same for the description file relative (one or more components) below
// folder, a folder its owner reached: opened there (a link inside its root
// followed, one leading out refused with its line), never found again from
// a path; path names the file in the lines.
int ReadDescriptionLines(const kwfolder::Folder& folder, const std::string& relative,
                         const std::string& path, INIInfoForPatch& info, EvDebug& logger,
                         long long job);
// The lines of a description file at path that could not be opened for
// error (the reach or the open that failed): a link leading out of its root
// said with its line, then the reader's failure to open ("Failed to open
// update.ini file [%s] with errno [%d]", a path too long for the reader
// named ENAMETOOLONG). Returns 0, the reader's result for it.
int SayDescriptionNotOpened(const CTqError& error, const std::string& path, EvDebug& logger,
                            long long job);

// The key rows both readers know (name, space, requires, obsoletes, alias,
// reboot packages), applied to one line.
void ApplyCommonKeys(const std::string& line, INIInfoForPatch& info);
// True for a "HASJAR" line with "=Yes".
bool IsHasJarLine(const std::string& line);
// True for "=Yes" anywhere in the line, in any case.
bool HasYesValue(const std::string& line);
// A new-form package line "[<id>:<name>]=Yes": the id is the text from the
// second character to the first ":", the name the text after it up to the
// next "]". minIdPos is the least position of the ":" that is accepted.
bool ParseNewFormPackage(const std::string& line, size_t minIdPos, std::string& id,
                         std::string& name);
// Rebuilds the reboot list from the ids of the package names of the file.
void TranslateRebootPackages(INIInfoForPatch& info, const std::map<std::string, std::string>& ids);

}  // namespace kwupdatedesc
