// Reduced packages: the files of an install media that a package list and
// everything it depends on need on one binary set, as a list file written
// through the software-cache reader's inventory
// (KWPackageCache::CreatePkgInfoFile, declared with the package cache and
// defined in ReducedPackages.cpp) and read back by the package cache
// (KWPackageCache::ComputeFileList).
#pragma once

#include <list>
#include <string>

#include "packages/KWPackageCache.h"

// Reduced packages: closes packageIds over their dependencies on the binary
// set, writes the list file through the inventory and reads it back into
// files, folders and totalSize (added to). rebootRequired only turns true.
// On failure errorText becomes the package cache's error text. tempPath ""
// keeps the host's private temporary folder; listName "" is "InstallPkgs".
bool computeReducedPackages(KWPackageCache* cache, std::list<unsigned int>& packageIds,
                            std::list<std::string>& files, std::list<std::string>& folders,
                            unsigned long long& totalSize, bool& rebootRequired, int binarySetId,
                            std::string tempPath, std::string listName, std::string& errorText,
                            int updatePackLevel);
// The same on a media of any family (binarySetId up to 4: Windows).
bool ComputeReducedPackages(std::string basePath, std::string mediaPath,
                            std::list<unsigned int>& packageIds, std::list<std::string>& files,
                            std::list<std::string>& folders, unsigned long long& totalSize,
                            bool& rebootRequired, int binarySetId, std::string tempPath,
                            std::string listName, std::string& errorText, int updatePackLevel);
// The same on a UNIX media named by its OS name; exported under its bare
// name. errorCode becomes 0x440000c0 when the platform's folder on the media
// is missing or empty.
extern "C" bool ComputeReducedPackagesUNIX(
    std::string basePath, std::string unixMediaPath, std::list<unsigned int>& packageIds,
    std::list<std::string>& files, std::list<std::string>& folders, unsigned long long& totalSize,
    bool& rebootRequired, std::string osName, std::string tempPath, std::string listName,
    std::string& errorText, int& errorCode, int updatePackLevel);
