// The package cache: the reader of one install media's package descriptions.
//
// An install media (a release's "Windows" or "Unix" folder of a software
// cache, or a copy of it elsewhere) describes its packages in one XML file per
// platform family, "WinPackages.xml" (Windows) or "pkg.xml" (UNIX), and lists
// the files of every package per binary set in "BinaryInfo.xml" (for UNIX in
// the sub-folder of the platform). A KWPackageCache finds these files, decodes
// them into the XML message classes and answers lookups on them:
//
//   * descriptions and the process-wide parse cache (PackageDescriptions.cpp):
//     a description file is decoded once per process; later reads, through
//     any object in any thread, receive a copy of the stored package
//     description and share the stored binary-set description (read-only;
//     a clear or a refresh of the cache leaves the holders theirs), as long
//     as the file at that path is still the one that was decoded (a file
//     changed or replaced on disk is decoded again) and until clearCachedXML
//     empties the cache; a media folder's descriptions can be read ahead into
//     it on a thread of their own (ReadDescriptionsAhead);
//   * dependency closure and package queries (DependencyClosure.cpp);
//   * the root files of the UNIX description (UnixRootFiles.cpp);
//   * the folder of the reduced-package list files and the reading of such a
//     list (PackageListFile.cpp).
//
// What is built from these answers with the software-cache reader lives
// above: the media file set of a package list with checksum texts
// (KwPatchesCommon/MediaFileSet.h, exported as ComputeKWMedia) and the
// writing of the reduced-package list files (reducedmedia/ReducedPackages.h).
// Three members of the class that other modules call do that work and are
// defined there, beside it (see "Built above, with the software-cache
// reader" below); nothing in this folder calls them.
//
// Objects are short-lived, built on the stack and used by one thread each.
// The parse cache is guarded by g_CriticalSectionPackageCache, a re-entrant
// lock.
//
// Names read from a description that become paths (the platform folder of a
// UNIX description, the relative paths of media files and UNIX root files)
// are checked: a platform folder is one safe path component, and a relative
// path is neither absolute nor climbs out of the media folder with "..".
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <stack>
#include <string>
#include <thread>
#include <vector>

#include "common/KwPatchesRecords.h"
#include "platform/CTqError.h"
#include "platform/EvDebug.h"
#include "platform/KwFolder.h"
#include "platform/KwMessages.h"
#include "platform/KwSha256.h"

// Kind of a description file in the parse cache.
enum UA_XML_FILETYPES {
  UA_XML_BINARYINFO = 0,   // "BinaryInfo.xml", kept in g_binaryInfoList
  UA_XML_WINPACKAGES = 1,  // "WinPackages.xml", kept in g_packageList
  UA_XML_UNIXPACKAGES = 2  // "pkg.xml", kept in g_packageList
};

// What tells a file apart from another one at the same path, and from its
// own former content: device and inode, size, and the modification and
// status-change times to the nanosecond.
struct DescriptionFileId {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  long long size = 0;
  long long modifiedSec = 0;
  long long modifiedNsec = 0;
  long long changedSec = 0;
  long long changedNsec = 0;

  bool operator==(const DescriptionFileId& other) const;
  bool operator!=(const DescriptionFileId& other) const { return !(*this == other); }
};

// The text of a description as the parse cache compares it (line ends
// dropped, up to the first zero byte): its size and SHA-256 digest. A text
// whose digest could not be made (libcrypto missing) has known false and
// equals no text.
struct DescriptionTextId {
  size_t size = 0;
  kwsha::Digest digest{};
  bool known = false;

  bool SameText(const DescriptionTextId& other) const {
    return known && other.known && size == other.size && digest == other.digest;
  }
};

// One decoded description file, the file it was decoded from (as it was
// found before its text was read) and the size and digest of that text (a
// file written again with the same text is not decoded again).
template <typename Message>
struct ParseCacheEntry {
  DescriptionFileId file;
  DescriptionTextId text;
  Message message;
};

// The parse cache: the decoded description files of this process, keyed by
// the lower-cased full path of the file as it was opened. An entry is handed
// out only while the file at its path is still the one it was decoded from: a
// read that finds the file changed or replaced reads it again and decodes it
// unless its text is the same; a file that is gone drops its entry.
// clearCachedXML empties a map. Both maps are guarded by
// g_CriticalSectionPackageCache.
extern std::map<std::string, ParseCacheEntry<UpdatePatches::PackageDetails> > g_packageList;
extern std::map<std::string, ParseCacheEntry<std::shared_ptr<const UpdatePatches::BinaryInfo> > >
    g_binaryInfoList;
extern KwCriticalSection g_CriticalSectionPackageCache;

// The descriptions of one media folder read ahead into the parse cache
// (KWPackageCache::ReadDescriptionsAhead) on a thread of their own, while
// the job does other work, in that folder (a handle of its own on the folder
// its owner holds, kept for the reading's length). The reading writes no log line and stores
// nothing that cannot be read or does not decode. A read of one of its files (getXMLDetails) waits
// until the reading of that file has ended, then finds it decoded, or reads it itself and logs what
// it meets as it always does. Destroying the object waits for its thread.
class DescriptionsReadAhead {
 public:
  struct File {
    std::string name;   // below the media folder
    std::string shown;  // the path that names it
    std::string key;    // the parse cache's key of shown
    UA_XML_FILETYPES kind;
  };
  // Starts the thread; the keys of files are already marked as being read
  // ahead. packageName is the package description below media. Throws when
  // no thread can be started.
  DescriptionsReadAhead(kwfolder::Folder media, const std::string& packageName,
                        std::vector<File> files);
  ~DescriptionsReadAhead();
  DescriptionsReadAhead(const DescriptionsReadAhead&) = delete;
  DescriptionsReadAhead& operator=(const DescriptionsReadAhead&) = delete;

 private:
  kwfolder::Folder m_media;
  std::string m_packageName;  // the package description the files belong to
  std::vector<File> m_files;
  std::thread m_thread;
};

// One node of a dependency map.
struct packageDepEntry {
  int state = 0;                        // 0 not visited, 1 on the current path, 2 done
  bool thirdParty = false;              // a third-party package
  std::set<unsigned int> dependencies;  // the packages this one needs

  packageDepEntry() = default;
  packageDepEntry(const packageDepEntry&) = default;
  packageDepEntry(packageDepEntry&&) noexcept = default;
  packageDepEntry& operator=(const packageDepEntry&) = default;
  packageDepEntry& operator=(packageDepEntry&&) noexcept = default;
};

typedef std::map<unsigned int, packageDepEntry> PackageDependencyMap;

// Closes packageId over the dependency map, depth first, inserting every
// package reached into ownSet or thirdPartySet by the third-party flag of its
// own entry. An id without an entry gets one (own, no dependencies). Called
// once per root package with the same map and sets. 0 on success, -1 when a
// dependency loop was met (the sets keep what was inserted before).
int calculateClosure(int packageId, std::map<unsigned int, packageDepEntry>& dependencyMap,
                     std::set<unsigned int>& ownSet, std::set<unsigned int>& thirdPartySet);

class KWPackageCache {
 public:
  // Size of the temp-folder buffer (with its terminating zero).
  static const size_t kTempFolderSize = 10240;

  explicit KWPackageCache(bool cacheFlag);
  // The constructor of every user: install home (registry Base\dVESPERAHOME),
  // the cache flag handed to every KWUpdateCache this object builds, the job
  // id of the log lines, and whether the reduced-media lists live under the
  // temp folder ("/tmp").
  KWPackageCache(std::string basePath, bool cacheFlag, unsigned long long jobId,
                 bool useTempFolder);
  // The same for a creator that holds the install home already (the
  // worker's, held from the start of its push): the object works below home
  // (basePath names it in lines), never taking the home by its name again.
  KWPackageCache(const kwfolder::Folder& home, std::string basePath, bool cacheFlag,
                 unsigned long long jobId, bool useTempFolder);
  ~KWPackageCache();

  KWPackageCache(const KWPackageCache&) = delete;
  KWPackageCache& operator=(const KWPackageCache&) = delete;

  // ---- Settings
  // The base path arrives here, as the creator names it: the install home
  // is taken hold of here, once (made when missing where the lists live
  // below it, without the temp-folder flag), and held for the object's
  // length: its "Base" description and its list folders are reached below
  // it, never at its path again. A home that cannot be reached holds
  // nothing: its description is not found, its list folders not reached.
  void SetParams(std::string basePath, unsigned long long jobId, bool useTempFolder);
  // Empties base path (letting go of the home held), package folder,
  // platform folder name and OEM id, job id 0; the media locations and the
  // error text keep their values.
  void init(bool useTempFolder);
  // Writes "/tmp" into buffer (at least 5 bytes); returns 1. The object's
  // own temp folder is the host's private temporary folder instead (init).
  int getTempFolder(char* buffer, int size);
  // The temp folder of the reduced-media lists (cut to 10,239 characters),
  // taken hold of here, once, where it arrives (made with its parents when
  // missing): the list folder is reached below it, never at its path again.
  void SetTempPath(std::string path);
  // The sub-folder that holds the binary-set file of a UNIX platform.
  void setProcName(std::string name);
  // Every failure text of the object's life, one after the other.
  std::string getErrMsg();
  // A new location lets go of the family's media folder held until then and
  // takes hold of the folder it names, once, here (a link that stays inside
  // its root followed, one leading out refused): the reads by path work in
  // that folder, never at the path again.
  void setDvdLocation(std::string path, bool isWindows);
  const char* getDvdLocation(bool isWindows);
  // The family's media folder, as the location set or the last read of its
  // descriptions held it (a handle of its own, held for the object's length
  // or until the next read or a new location): where the media file set
  // reads the media's other files. Not open when the location could not be
  // reached, or before a location or a read.
  const kwfolder::Folder& getDvdFolder(bool isWindows) const {
    return isWindows ? m_winDvdFolder : m_unixDvdFolder;
  }

  // ---- Reading descriptions (true on success)
  //
  // A media folder is read where its owner holds it: the held forms take the
  // folder (a kwfolder::Folder) and the path that names it in lines and in
  // the parse cache's keys (the family's media location from then on), and
  // open every file of the media in that folder (a link that stays inside
  // its root followed, one leading out refused), never at that path. The
  // forms by path read in the folder the media location held where it was
  // set (setDvdLocation), or getXMLDetails in the folder of the path given,
  // taken hold of once where it is called.
  // The install home's description ("Base" below the base path), read when
  // the media has none, is read below the install home the object holds.
  bool ReadWinPackageDetails();
  bool ReadWinPackageDetails(const kwfolder::Folder& media, const std::string& mediaName) {
    return ReadPackageDetails(media, mediaName, 0);
  }
  // osId 1 or more also reads the binary-set file; 0 (or less) only "pkg.xml".
  bool ReadUnixPackageDetails(int osId);
  bool ReadUnixPackageDetails(const kwfolder::Folder& media, const std::string& mediaName,
                              int osId) {
    return ReadPackageDetails(media, mediaName, osId >= 1 ? osId : -1);
  }
  // 0: Windows; any other id: UNIX. An id of 0 or more also reads the
  // binary-set file from the package folder.
  bool ReadPackageDetails(int osId);
  bool ReadPackageDetails(const kwfolder::Folder& media, const std::string& mediaName, int osId);
  // Starts reading ahead what ReadWinPackageDetails (for a Windows osId) or
  // ReadUnixPackageDetails(osId) of an object on the media folder media
  // (named mediaName) will read: the package description there and the
  // binary-set file beside it (for UNIX in the folder of osId's platform).
  // Null when there is nothing to read ahead: no platform name for osId, the
  // media folder not open, the files are being read ahead already, or no
  // thread can be started.
  static std::unique_ptr<DescriptionsReadAhead> ReadDescriptionsAhead(const kwfolder::Folder& media,
                                                                      const std::string& mediaName,
                                                                      int osId);
  // One description file through the parse cache. For a package file path
  // is the file; for the binary-set file it is the package folder. The held
  // form reads relative, the same below folder ("" for folder itself), and
  // names it by path in its lines.
  bool getXMLDetails(const std::string& path, bool isBinaryInfo, bool isWindows);
  bool getXMLDetails(const kwfolder::Folder& folder, const std::string& relative,
                     const std::string& path, bool isBinaryInfo, bool isWindows);
  // Parse-cache lookup; true with the stored message copied into the field of
  // the kind when the key is present. The key alone cannot tell whether the
  // file changed since it was decoded: getXMLDetails checks that first.
  bool getUnserializedXMLDetails(const char* key, UA_XML_FILETYPES kind);
  // Empties the package map and/or the binary-set map; always true.
  bool clearCachedXML(bool packages, bool binaryInfo);
  static bool isNewLineInFile(char c);

  // ---- Binary-set queries on the UNIX description
  unsigned long long getBSIdFromUnixOSName(std::string osName);
  // The id of the binary-set entry named osName (any case); the last platform
  // entry that lists it wins, and its name goes to platformName and the
  // object's platform folder name. 0 when none lists it; the largest 64-bit
  // value when "pkg.xml" cannot be read.
  unsigned long long getBSInfoFromUnixOSName(std::string osName, std::string& platformName);
  bool getOSNamesUnderBSIDLst(std::list<int> ids, std::list<std::string>& names,
                              bool quiet = false);
  bool getBSNamesUnderBSIDLst(std::list<int> ids, std::list<std::string>& names);
  // Works on the UNIX description already loaded; reads no file.
  bool getValidBSIDLst(std::list<int> ids, std::list<int>& valid);

  // ---- Package queries on the loaded descriptions (a binary-set id above 4
  // selects the UNIX description). They only append to their outputs.
  int GetDependentPackages(unsigned int packageId, std::list<unsigned int>& dependencies,
                           bool& rebootRequired, int binarySetId);
  int GetDependentPackagesRecurs(unsigned int packageId, std::list<unsigned int>& dependencies,
                                 bool& rebootRequired, int binarySetId);
  int GetReverseDependentPackages(unsigned int packageId, std::list<unsigned int>& dependents,
                                  std::list<int> candidates, bool& rebootRequired, int binarySetId);
  int GetReverseDependentPackagesRecurs(unsigned int packageId,
                                        std::stack<unsigned int>& dependents,
                                        std::list<int> candidates, bool& rebootRequired,
                                        int binarySetId);
  int RemovePackagesNotApplicableToPlatform(std::list<unsigned long long> packageIds,
                                            std::list<unsigned long long>& notApplicable,
                                            int binarySetId);
  bool isBinarySetSupported(int binarySetId);

  // ---- What the media file set and the reduced packages read
  // (KwPatchesCommon/MediaFileSet.cpp, reducedmedia/ReducedPackages.cpp)
  // Appends the two root-file lists of the UNIX description; always 1.
  int GetUnixRootFiles(std::list<UpdatePatches::StringVal>& rootFiles);
  // The package description of a family: "pkg.xml" for UNIX, else
  // "WinPackages.xml".
  const UpdatePatches::PackageDetails& getPackageDetails(bool isUnix) const {
    return isUnix ? m_unixPackageDetails : m_winPackageDetails;
  }
  // "BinaryInfo.xml" as last read.
  const UpdatePatches::BinaryInfo& getBinaryInfo() const { return *m_binaryInfo; }
  // The platform folder name (setProcName, or the UNIX description's entry).
  const std::string& getProcName() const { return m_procName; }
  // True when the platform folder name is empty or one safe path component.
  bool platformFolderIsSafe() const;
  // The OEM of this installation, once read for the files of the OEM package.
  const std::string& getOemId() const { return m_oemId; }
  void setOemId(const std::string& oemId) { m_oemId = oemId; }
  unsigned long long getJobId() const { return m_jobId; }
  // The cache flag handed to every KWUpdateCache built for this object.
  bool getCacheFlag() const { return m_cacheFlag; }
  // The object's logger.
  EvDebug& getLog() { return m_log; }
  // Adds a failure text to the object's error text (getErrMsg).
  void appendErrMsg(const std::string& text) { m_errMsg += text; }

  // ---- Reduced-package list files (PackageListFile.cpp)
  // The list file of a list name: "<listName>-Out.txt", nine characters that
  // no file name may hold ("/:*?\"<>|%") become "_".
  static std::string ListFileName(std::string listName);
  // The folder of the list files: <base>/Deployment/Install|Upgrade (kind 3:
  // install), or <temp folder>/Install with the temp-folder flag. False with
  // an error text when the temp folder is empty.
  bool ListFileFolder(int kind, std::string& folder);
  // The same folder reached through the folder vocabulary, made when
  // missing, below the folder the object holds: the install home, or the
  // temp folder set (one that could not be taken hold of fails as its hold
  // failed); below it a link that stays inside it is followed and one that
  // leads out is refused (the error's text the line that says so).
  CTqError ReachListFileFolder(int kind, kwfolder::Folder& folder);
  // Reads a list file (written by CreatePkgInfoFile) back:
  // each line is a path below mediaLocation, appended to folders or files,
  // its size (a folder's whole tree) added to totalSize. Empty lines (a lone
  // carriage return included) are skipped, lines naming an absolute path or
  // ".." are dropped with a log line. False when the list file is missing, is
  // a link, or names a missing entry.
  bool ComputeFileList(std::string listName, std::string mediaLocation,
                       std::list<std::string>& files, std::list<std::string>& folders,
                       unsigned long long& totalSize, int kind);
  // The same below media, the media folder its owner holds (named
  // mediaLocation in lines and in what is added to the error text): every
  // entry of the list is looked at, and a folder's size taken, in that
  // folder, never at its name. The form by path reaches the location it is
  // given once, where it is called, and calls this one.
  bool ComputeFileList(const std::string& listName, const kwfolder::Folder& media,
                       std::string mediaLocation, std::list<std::string>& files,
                       std::list<std::string>& folders, unsigned long long& totalSize, int kind);

  // ---- Built above, with the software-cache reader (exported members that
  // other modules call; defined in the folder named, never called from this
  // one)
  //
  // The media file set (KwPatchesCommon/MediaFileSet.cpp): the files that
  // packageIds and their dependencies need on osId, each with its name,
  // relative path and checksum text, appended to files; own dependency
  // packages are appended to packageIds. The descriptions of osId's family
  // must have been read. A null mediaPath keeps the OEM files of the current
  // OEM and of OEM "1"; a media path keeps an OEM file exactly when it exists
  // there. The OEM, once read, is kept in the object. False (logged under
  // "[ComputeKWMediaForRemoteActivity]") when the descriptions lack what the
  // set needs or a description file cannot be read.
  bool ComputeKWMediaForRemoteActivity(std::list<unsigned int>& packageIds, int osId,
                                       int binarySetId, std::list<UpdatePatches::BinaryV11>& files,
                                       std::string* mediaPath);
  // Appends "OEMInfo.xml" of the media of osId's family, with its checksum
  // text, when the media has one (KwPatchesCommon/MediaFileSet.cpp); true
  // when appended.
  bool AddUnixCustomOemFile(int osId, std::list<UpdatePatches::BinaryV11>& files);
  // Writes the media files that packageIds need on the binary set, one path
  // per line, to the list file of listName (ListFileName) in the folder of
  // kind (ListFileFolder), through the software-cache reader's inventory
  // (reducedmedia/ReducedPackages.cpp). The list file is never written
  // through a link at its name. False, with the reason added to the error
  // text where there is one, when the folder, the inventory or the file
  // fails.
  bool CreatePkgInfoFile(std::list<unsigned int> packageIds, std::string listName, int binarySetId,
                         int kind, int updatePackLevel);

 private:
  // The package description of the family that binarySetId selects.
  const UpdatePatches::PackageDetails& descriptionForBinarySet(int binarySetId) const;
  // GetDependentPackagesRecurs / GetReverseDependentPackagesRecurs with the
  // packages of the current path, so that a cycle in the descriptions ends;
  // with expandOnce the set keeps every package expanded so far, so that no
  // package is expanded twice.
  void dependentPackagesRecurs(unsigned int packageId, std::list<unsigned int>& dependencies,
                               bool& rebootRequired, int binarySetId, std::set<unsigned int>& path,
                               bool expandOnce);
  void reverseDependentPackagesRecurs(unsigned int packageId, std::stack<unsigned int>& dependents,
                                      const std::list<int>& candidates, bool& rebootRequired,
                                      int binarySetId, std::set<unsigned int>& path,
                                      bool expandOnce);
  // The description file that getXMLDetails reads: path itself for a package
  // file; for the binary-set file "BinaryInfo.xml" in the platform folder
  // below it. False (logged) when the platform folder name is not safe.
  bool descriptionFile(const std::string& path, bool isBinaryInfo, std::string& file);

  UpdatePatches::PackageDetails m_winPackageDetails;   // "WinPackages.xml"
  UpdatePatches::PackageDetails m_unixPackageDetails;  // "pkg.xml"
  // "BinaryInfo.xml", shared with the parse cache (never null).
  std::shared_ptr<const UpdatePatches::BinaryInfo> m_binaryInfo =
      std::make_shared<const UpdatePatches::BinaryInfo>();
  EvDebug m_log;
  unsigned long long m_jobId = 0;
  std::string m_basePath;
  kwfolder::Folder m_base;  // the install home held (SetParams, or as its creator held it)
  CTqError m_baseError;     // why it could not be held
  std::string m_winDvdLocation;
  std::string m_unixDvdLocation;
  kwfolder::Folder m_winDvdFolder;   // the Windows media folder held (getDvdFolder)
  kwfolder::Folder m_unixDvdFolder;  // the UNIX media folder held
  std::string m_packageFolder;       // folder of the description last chosen, with a trailing "/"
  std::string m_procName;            // platform folder name
  std::string m_errMsg;
  bool m_useTempFolder = false;
  char m_tempFolder[kTempFolderSize];
  kwfolder::Folder m_temp;  // the temp folder held (SetTempPath)
  CTqError m_tempError;     // why it could not be held
  std::string m_oemId;
  bool m_cacheFlag = false;
};
