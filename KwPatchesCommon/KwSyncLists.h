// Small helpers over the file lists of a sync request (release entries >
// OS sides > media and plain files): the Mainhost's own feature-release flag,
// package-file tests and counts, the set orderings of file records and a
// numeric comparison of dotted version texts.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/KwMessages.h"

// The folder name of the first entry of the Mainhost's release that carries
// a non-zero Mainhost flag and a folder name; "" when there is none.
std::string GetMHLevelSPFolderNameFromSyncRequest(
    std::vector<UpdatePatches::FilesForRel>* releases);
// Flags every entry of the Mainhost's release whose folder name equals name.
// True.
bool SetMHLevelSPFlagInFilesToSync(std::vector<UpdatePatches::FilesForRel>* releases,
                                   std::string name);
// A flagged entry (with a folder name) holds a package file.
bool CheckIfSyncHasMHSPLevelPackageFiles(std::vector<UpdatePatches::FilesForRel> releases);
// The entry holds a media file that is not a loose-update file.
bool CheckIfSyncHasPackageFiles(UpdatePatches::FilesForRel release);
// (package files, loose-update files) among the side's media files.
std::pair<uint64_t, uint64_t> GetPackageAndUpdatesFileCount(UpdatePatches::FilesForOS side);
// Strict orders by relative path (media files) and by name (plain files),
// byte by byte.
bool isBinaryV11LessThan(const UpdatePatches::BinaryV11& a, const UpdatePatches::BinaryV11& b);
bool isSPFileLessThan(const UpdatePatches::File& a, const UpdatePatches::File& b);
// 1, -1 or 0 as the dotted version text a is above, below or level with b,
// part by part as numbers; a text that runs out of parts first is level.
int compareSQLVersion(std::string a, std::string b);
