// The media file set: every file of an install media that a package list and
// everything it depends on need on one operating system, with checksum texts,
// computed from a package cache that has read the media's descriptions.
// ComputeKWMedia (declared with the package cache) reads the descriptions and
// calls ComputeKWMediaForRemoteActivity.
#pragma once

#include <list>
#include <string>

#include "packages/KWPackageCache.h"

// The files that packageIds and their dependencies need on osId, appended to
// files; own dependency packages are appended to packageIds. A null mediaPath
// keeps OEM files of the current OEM and of OEM "1"; a media path keeps an
// OEM file exactly when it exists there. The OEM, once read, is kept in the
// cache. False (logged) when the descriptions lack what the set needs or a
// description file cannot be read.
bool ComputeKWMediaForRemoteActivity(KWPackageCache& cache, std::list<unsigned int>& packageIds,
                                     int osId, int binarySetId,
                                     std::list<UpdatePatches::BinaryV11>& files,
                                     std::string* mediaPath);

// Appends "OEMInfo.xml" of the cache's media for osId, with its checksum text,
// when the media has one; true when appended.
bool AddUnixCustomOemFile(KWPackageCache& cache, int osId,
                          std::list<UpdatePatches::BinaryV11>& files);
