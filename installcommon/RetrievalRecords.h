// Small value records of the component retrieval framework: a retrieval side
// and its order, the context of a walk over feature-release folders, the
// parameters of a folder-structure reader and the readers of one retrieval
// engine.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FullVersion.h"
#include "platform/KwMessages.h"

namespace KWInstallCommonUtils {
class IFolderStruct;
}

namespace nPatchDownload {

// One operating system at one software level, with the packages wanted there.
class tRetrievalSide {
 public:
  // Default version, no packages; every creator sets osId before use.
  tRetrievalSide() : osId(0), version(), packageIds() {}
  tRetrievalSide(int32_t os, const FullVersion& v) : osId(os), version(v), packageIds() {}
  tRetrievalSide(const tRetrievalSide&) = default;
  tRetrievalSide& operator=(const tRetrievalSide&) = default;
  ~tRetrievalSide() = default;

  // By version (compare type 3), then by OS id; the packages take no part.
  bool operator<(const tRetrievalSide& other) const;

  int32_t osId;
  FullVersion version;
  std::set<int32_t> packageIds;
};

// One file of a side's full list: its relative path, its name and its
// checksum text as the list gives them. A side lists every file of its OS, so
// the record is kept small: the three texts share one allocation.
class tListedFile {
 public:
  tListedFile() = default;
  tListedFile(std::string_view relativePath, std::string_view name, std::string_view checksum);
  // The three texts of a media or update record (the list as it was read).
  tListedFile(const UpdatePatches::BinaryV11& record);  // NOLINT: converts at the list's edge
  tListedFile(const tListedFile& other);
  tListedFile& operator=(const tListedFile& other);
  tListedFile(tListedFile&&) noexcept = default;
  tListedFile& operator=(tListedFile&&) noexcept = default;
  ~tListedFile() = default;

  std::string getRelativePath() const { return std::string(text(0), m_pathSize); }
  std::string_view viewRelativePath() const { return std::string_view(text(0), m_pathSize); }
  std::string getName() const { return std::string(text(m_pathSize), m_nameSize); }
  std::string getChecksum() const {
    return std::string(text(m_pathSize + m_nameSize), m_checksumSize);
  }

 private:
  const char* text(uint32_t offset) const { return m_text ? m_text.get() + offset : ""; }

  std::unique_ptr<char[]> m_text;  // path, name and checksum, one after the other
  uint32_t m_pathSize = 0;
  uint32_t m_nameSize = 0;
  uint32_t m_checksumSize = 0;
};

// The name a listed file goes by once it is pending: its relative path, or,
// where the kind names its files by the listed name (updates), that name.
inline std::string PendingName(const tListedFile& file, bool byListedName) {
  return byListedName ? file.getName() : file.getRelativePath();
}

// The outcome of one side in one download or copy job. The check and get
// tasks of a side write the status and the modified flag concurrently with
// single atomic stores (last failure wins; the flag only goes to true); the
// job reads them once it has joined the pool.
class tRetrievalEntry {
 public:
  tRetrievalEntry() : m_status(0), m_bModified(false), m_retrievedCount(0) {}
  tRetrievalEntry(const tRetrievalEntry&) = default;
  tRetrievalEntry& operator=(const tRetrievalEntry&) = default;
  ~tRetrievalEntry() = default;

  // Files to fetch, of every kind of the side: appliance files and the
  // listed files the check left pending.
  size_t PendingCount() const { return m_pendingFiles.size() + m_pendingPositions.size(); }

  int32_t m_status;  // 0 while the side is sound, else the code that made it fail
  bool m_bModified;  // a file already in the cache must be fetched again
  std::vector<UpdatePatches::BinaryV11> m_pendingFiles;    // to fetch (appliance files)
  std::vector<UpdatePatches::BinaryV11> m_retrievedFiles;  // fetched (appliance files)
  std::vector<tListedFile> m_allFiles;                     // everything the check examined
  // To fetch (packages, packs and updates): the positions in m_allFiles of
  // the files the check left pending, in the order it left them. A side may
  // list every file of its OS, so each pending file takes four bytes here
  // and its texts stay in its listed record (PendingName).
  std::vector<uint32_t> m_pendingPositions;
  // Files of m_pendingFiles that the get phase fetched (packages, packs and
  // updates: only their number is ever needed, so no record is kept per file).
  uint64_t m_retrievedCount;
};

// Context of a walk over the feature-release folders of a cache.
class tRetrievalVersion {
 public:
  tRetrievalVersion() = default;
  ~tRetrievalVersion() = default;

  FullVersion candidateVersion;  // the level the walk is measured against
  FullVersion previousVersion;   // highest feature release found below the candidate
  FullVersion latestVersion;     // highest feature release found that is not the previous one
  std::vector<FullVersion> versionsFound;  // every feature-release folder, in walk order
};

// What a folder-structure reader is built from.
class tFolderStructParam {
 public:
  tFolderStructParam() = default;

  std::string xmlTemplate;
  std::map<std::string, std::string> placeholders;
  FullVersion version;
  std::string separator;
};

// The five folder-structure parameter records of a job, in this order:
// download center at the candidate version, local cache at the candidate
// version, local cache at the latest service pack downloaded, (unused), local
// cache at the closest lower maintenance release. A retrieval engine builds
// its readers from records 0, 1, 2 and 4.
class tFolderStructParamWrapper {
 public:
  tFolderStructParamWrapper() = default;

  tFolderStructParam downloadCenter;
  tFolderStructParam currentLocalCache;
  tFolderStructParam latestSPLocalCache;
  tFolderStructParam unused;
  tFolderStructParam previousMRLocalCache;
};

// The four folder-structure readers of one retrieval engine (not owned).
class tFolderStructWrapper {
 public:
  tFolderStructWrapper()
      : downloadCenter(nullptr),
        currentLocalCache(nullptr),
        previousSPLocalCache(nullptr),
        previousMRLocalCache(nullptr) {}

  KWInstallCommonUtils::IFolderStruct* downloadCenter;
  KWInstallCommonUtils::IFolderStruct* currentLocalCache;
  KWInstallCommonUtils::IFolderStruct* previousSPLocalCache;
  KWInstallCommonUtils::IFolderStruct* previousMRLocalCache;
};

}  // namespace nPatchDownload
