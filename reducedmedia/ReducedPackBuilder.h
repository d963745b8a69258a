// Reduced update lists and the seed updates of a cache host.
//
// A reduced update list names the update files that a machine of one
// operating system needs out of an update location, as paths relative to
// that location: the service-pack, loose-update and installer files of a
// release's update folder (releases up to 15, KWUpdates/<release>/<OS>), or
// the loose-update entries below the payload folder of a media (releases from
// 16, KWMedia/<release>/Windows|Unix). The file lists come from the cache
// reader (KWUpdateCache::ReadCacheFilesPerRelOS), with the release id of the
// location itself.
//
// The seed folder of a cache host holds, per UNIX binary set, the reduced
// updates of the packages 1002 and 1003 of every UNIX OS folder of an update
// cache: <seed>/<binary-set name>/Updates/<OS name>/<entry>. Binary-set names
// and entries come from the cache's install maps and are checked (one safe
// folder name; a path inside its location) before anything is removed or
// copied.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include <functional>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "common/INIInfoForPatch.h"
#include "platform/EvDebug.h"
#include "platform/KwFolder.h"
#include "platform/KwTreeWalk.h"

class ReducedPackBuilder {
 public:
  ReducedPackBuilder();
  ~ReducedPackBuilder() = default;

  ReducedPackBuilder(const ReducedPackBuilder&) = delete;
  ReducedPackBuilder& operator=(const ReducedPackBuilder&) = delete;

  // Appends the reduced update list of mediaPath for osId and the packages
  // to files; resolvedPath receives the location read (a media path of a
  // release up to 15 is rewritten to its update folder). binarySetId 0 takes
  // the OS id. False, with the reason in errorText, when the location does
  // not exist or cannot be read. size is not written.
  bool ComputeReducedUpdates(std::string mediaPath, int osId, std::vector<unsigned int> packageIds,
                             std::string& resolvedPath, std::list<std::string>& files,
                             unsigned long long& size, std::string& errorText, int binarySetId);

  // The same for mediaPath below root, a folder its caller holds (the
  // update cache of a seed computation): the location is reached from root,
  // never from its path.
  bool ComputeReducedUpdates(const kwfolder::Folder& root, std::string mediaPath, int osId,
                             std::vector<unsigned int> packageIds, std::string& resolvedPath,
                             std::list<std::string>& files, unsigned long long& size,
                             std::string& errorText, int binarySetId);

  // The updates of a media that the console-only package (1118) needs: the
  // payload ".jar" files of its updates, the Config files of those updates
  // and every entry outside an "Updates" folder (appended to updates).
  bool ComputeReducedUpdatesForGUI(std::string mediaPath, int osId, std::list<std::string>& updates,
                                   std::string& errorText);

  // Finds, depth first below folder, the service-pack update folder, the
  // additional update folder and the Config folder of a UNIX media (for the
  // OS id of the last ComputeReducedUpdates; a UNIX id adds "/<OS name>").
  // The walk goes kwtree::kMaxPathWalkDepth levels down at most and never
  // enters a link (one that leads back onto the walk's own path is named in
  // the log); what it cannot open, list or look at is named in the error
  // text, and it goes on beside it. The media folder is taken hold of here,
  // once, where its path arrives, and held: the walk and the listings of the
  // update folders it finds (ReadSPUpdateIniUnix, ReadAdditionalUpdateIniUnix)
  // are made below that folder, never from its path again (a media renamed
  // away meanwhile is still the one listed). A media that cannot be reached
  // leaves the one held before.
  void SetUpdatesFolderUnix(std::string folder);
  // The update descriptions of the folders SetUpdatesFolderUnix found, listed
  // below the media it holds.
  bool ReadSPUpdateIniUnix();
  bool ReadAdditionalUpdateIniUnix();
  // The descriptions whose package list names one of the given packages.
  bool FilterSPUpdates(std::string packageNames);
  bool FilterAdditionalUpdates(std::string packageNames);
  // Appends the plain files (no folders, no names beginning with ".") of
  // folder, a folder of the media SetUpdatesFolderUnix holds (one of the
  // update folders it found, or any other below it, named as the media was
  // named or as it stands): listed below that held media, never from its
  // path. A folder outside it, or any while no media is held, is not listed
  // (a refusal's line, then the error text of a folder that cannot be
  // opened).
  void GetFileListUnix(std::string folder);

  const std::string& GetErrorText() const { return m_errorText; }
  const std::string& GetSPUpdateFolder() const { return m_spUpdateFolder; }
  const std::string& GetAdditionalUpdateFolder() const { return m_additionalUpdateFolder; }
  const std::string& GetConfigFolder() const { return m_configFolder; }
  const std::vector<INIInfoForPatch>& GetSPUpdates() const { return m_spUpdates; }
  const std::vector<INIInfoForPatch>& GetAdditionalUpdates() const { return m_additionalUpdates; }
  const std::vector<INIInfoForPatch>& GetFilteredSPUpdates() const { return m_filteredSPUpdates; }
  const std::vector<INIInfoForPatch>& GetFilteredAdditionalUpdates() const {
    return m_filteredAdditionalUpdates;
  }
  const std::vector<std::string>& GetFileList() const { return m_fileList; }
  void SetOsId(int osId) { m_osId = osId; }

 private:
  // The first steps of both forms of ComputeReducedUpdates: the binary-set
  // id taken (bsId), the input line, the media path of an old release
  // rewritten to its update folder; the release id the path names.
  int BeginReducedUpdates(std::string& mediaPath, int osId,
                          const std::vector<unsigned int>& packageIds, int binarySetId, int& bsId);
  // Both forms: the first steps, the location reached with reach (given
  // the media path as rewritten), the rest on it.
  using LocationReach = std::function<CTqError(const std::string&, kwfolder::Folder&)>;
  bool ReduceUpdatesReached(const LocationReach& reach, std::string mediaPath, int osId,
                            const std::vector<unsigned int>& packageIds, int binarySetId,
                            std::string& resolvedPath, std::list<std::string>& files,
                            std::string& errorText);
  // The rest, on the location reached (reached: the reach's error).
  bool ListReducedUpdates(const CTqError& reached, kwfolder::Folder location,
                          const std::string& mediaPath, int releaseId, int osId, int bsId,
                          const std::vector<unsigned int>& packageIds,
                          std::list<std::string>& files, std::string& errorText);
  // Walks the media held as root (named folder in lines and in the folders
  // it finds).
  bool WalkUpdatesFolderUnix(const kwfolder::Folder& root, const std::string& folder,
                             std::vector<std::pair<dev_t, ino_t> >& path);
  // The "/<OS name>" of the update folders of a UNIX OS id ("" for another);
  // false (error text set) for a UNIX id without a name.
  bool UnixOsTail(std::string& osTail);
  // Notes the folder name of parent when it is an update or Config folder
  // the discovery looks for; next then receives where the walk goes.
  bool NoteUpdateFolder(const std::string& parent, const std::string& name,
                        const std::string& osTail, kwtree::Next& next);
  bool ReadUpdateIniUnix(const char* who, const std::string& folder, bool resultWhenUnset,
                         std::vector<INIInfoForPatch>& out);

  bool m_quiet;
  EvDebug m_log;
  std::string m_errorText;
  std::string m_spUpdateFolder;
  std::string m_additionalUpdateFolder;
  std::string m_configFolder;
  int m_osId;
  std::string m_unixMediaSubFolder;
  kwfolder::Folder m_media;  // the media of the last SetUpdatesFolderUnix that reached it
  std::vector<INIInfoForPatch> m_spUpdates;
  std::vector<INIInfoForPatch> m_additionalUpdates;
  std::vector<INIInfoForPatch> m_filteredSPUpdates;
  std::vector<INIInfoForPatch> m_filteredAdditionalUpdates;
  std::vector<std::string> m_fileList;
};

// One reduced update list through a builder of its own (the leading flag and
// the second list play no part; size is not written).
bool ComputeReducedUpdate(bool flag, std::string mediaPath, int osId,
                          std::vector<unsigned int> packageIds, std::string& resolvedPath,
                          std::list<std::string>& files, std::list<std::string>& secondList,
                          unsigned long long& size, std::string& errorText, int binarySetId);

// Kept for the platform's programs; does nothing and returns true.
bool ComputeReducedUpdateUNIX(std::string mediaPath, std::string unixPath,
                              std::vector<unsigned int> packageIds, std::string& resolvedPath,
                              std::list<std::string>& files, unsigned long long& size,
                              std::string& errorText, bool flag);

// Rebuilds the seed folder from the UNIX OS folders of an update cache
// (osId 0: every OS folder; else the folder of that OS). "" on success, a
// text beginning with "INFO:" on failure. The two paths are taken hold of
// here, where they arrive: the folder the seed lies in (made when missing)
// and the update cache, each once, and held to the end.
std::string ComputeUnixSeedUpdates(std::string updateCachePath, std::string seedFolder, int osId);

// The same below cacheRoot, the software cache its caller holds (the cache
// operation turned its request's path once, at its gate): both paths are
// named below it, as it is named or as it stands, and reached from it,
// never from their names again; a path not below it is refused as a link
// leading out is. A cacheRoot not held (its caller found
// no cache there) holds no seed and no update cache: nothing is removed,
// made or copied.
std::string ComputeUnixSeedUpdates(const kwfolder::Folder& cacheRoot, std::string updateCachePath,
                                   std::string seedFolder, int osId);
