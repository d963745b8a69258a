// The media file set: every file of an install media that a package list and
// everything it depends on need on one operating system, with checksum texts,
// computed from a package cache that has read the media's descriptions.
// ComputeKWMedia reads the descriptions and calls
// ComputeKWMediaForRemoteActivity; the cache reader and the download job ask
// for it, as message records in a list or file by file through a sink. The
// package cache's members KWPackageCache::ComputeKWMediaForRemoteActivity and
// KWPackageCache::AddUnixCustomOemFile (declared with the class, defined in
// MediaFileSet.cpp) give the same sets as lists of message records.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>

#include "packages/KWPackageCache.h"

// Takes the files of a media file set one at a time, in the set's order. The
// texts passed are valid only during the call.
class MediaFileSink {
 public:
  virtual ~MediaFileSink() {}
  // At most count files are about to come (called once, before the first).
  virtual void Expect(size_t /*count*/) {}
  virtual void Add(std::string_view name, std::string_view relativePath,
                   std::string_view checksum) = 0;
};

// Appends each file to a list of message records: exactly name, relative
// path and checksum text.
class RecordListSink : public MediaFileSink {
 public:
  explicit RecordListSink(std::list<UpdatePatches::BinaryV11>& files) : m_files(files) {}
  void Add(std::string_view name, std::string_view relativePath,
           std::string_view checksum) override {
    UpdatePatches::BinaryV11& entry = m_files.emplace_back();
    entry.setName(std::string(name));
    entry.setRelativePath(std::string(relativePath));
    entry.setChecksum(std::string(checksum));
  }

 private:
  std::list<UpdatePatches::BinaryV11>& m_files;
};

// The media file set of a package list on one operating system, for the
// media folder of the OS's family (the folder that holds "WinPackages.xml" or
// "pkg.xml"). packageIds is read and extended with the own dependency
// packages; files is appended to, never cleared. With checkOemFilesOnMedia an
// OEM file is kept exactly when it exists under mediaPath. False, with
// "Failed to compute reduced media", when the descriptions cannot be read or
// the computation fails.
bool ComputeKWMedia(std::string mediaPath, int osId, int binarySetId, unsigned long long jobId,
                    std::list<unsigned int>& packageIds, std::list<UpdatePatches::BinaryV11>& files,
                    bool checkOemFilesOnMedia);
// The same set handed to files one file at a time, so that no whole list of
// message records is ever held.
bool ComputeKWMedia(std::string mediaPath, int osId, int binarySetId, unsigned long long jobId,
                    std::list<unsigned int>& packageIds, MediaFileSink& files,
                    bool checkOemFilesOnMedia);
// The same for the media folder media, a folder its owner holds, named
// mediaPath in the lines: every file of the media (its descriptions, their
// companions, "OEMInfo.xml") is read in that folder, never at mediaPath.
bool ComputeKWMedia(const kwfolder::Folder& media, const std::string& mediaPath, int osId,
                    int binarySetId, unsigned long long jobId, std::list<unsigned int>& packageIds,
                    MediaFileSink& files, bool checkOemFilesOnMedia);

// The files that packageIds and their dependencies need on osId, appended to
// files; own dependency packages are appended to packageIds. A null mediaPath
// keeps OEM files of the current OEM and of OEM "1"; a media path keeps an
// OEM file exactly when it exists there. The OEM, once read, is kept in the
// cache. False (logged) when the descriptions lack what the set needs or a
// description file cannot be read. The list form is
// cache.ComputeKWMediaForRemoteActivity(...).
bool ComputeKWMediaForRemoteActivity(KWPackageCache& cache, std::list<unsigned int>& packageIds,
                                     int osId, int binarySetId,
                                     std::list<UpdatePatches::BinaryV11>& files,
                                     std::string* mediaPath);
bool ComputeKWMediaForRemoteActivity(KWPackageCache& cache, std::list<unsigned int>& packageIds,
                                     int osId, int binarySetId, MediaFileSink& files,
                                     std::string* mediaPath);

// Appends "OEMInfo.xml" of the cache's media for osId, with its checksum text,
// when the media has one; true when appended.
bool AddUnixCustomOemFile(KWPackageCache& cache, int osId, MediaFileSink& files);
