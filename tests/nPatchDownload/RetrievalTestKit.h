// A retrieval engine on a real host root: a local software cache, a download
// center tree (reached as a copy source, or over HTTP when a test serves it),
// real pools and a real media access, and small stand-ins for the job object,
// the data manager and the dependency builder.
#pragma once

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "nPatchDownload/CComponentsRetrieval.h"
#include "installcommon/CPatchDebug.h"
#include "installcommon/CPatchInstallCommon.h"
#include "installcommon/PatchTestUtil.h"
#include "support/RetrievalStubs.h"
#include "platform/IFolderStruct.h"
#include "platform/IMediaAccess.h"
#include "support/DownloadCenter.h"
#include "support/HeldCacheRoot.h"
#include "platform/XMLEncoder.h"
#include "support/TempHostRoot.h"

namespace retrievaltest {

using namespace nPatchDownload;

inline uint32_t Crc(const std::string& content) {
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
}
// Checksum texts as the download center publishes them.
inline std::string WinChecksum(const std::string& content) {
  return std::to_string(Crc(content));
}
inline std::string UnixChecksum(const std::string& content) {
  char text[32];
  snprintf(text, sizeof(text), "0x%08x", ~Crc(content));
  return text;
}

// A list record; osId 0 leaves the record without an OS.
inline UpdatePatches::BinaryV11 FileEntry(const std::string& path, const std::string& checksum,
                                          int osId = 0) {
  UpdatePatches::BinaryV11 file;
  file.setRelativePath(path);
  file.setName(path.substr(path.rfind('/') + 1));
  file.setChecksum(checksum);
  if (osId != 0) file.setOsIdText(std::to_string(osId));
  return file;
}

// An install map ("SingleUpdate") with one binary set: each package id with
// the paths of its binaries.
inline std::string InstallMap(
    const std::vector<std::pair<int, std::vector<std::string> > >& packages) {
  UpdatePatches::BinarySet set;
  for (const auto& p : packages) {
    UpdatePatches::Package package;
    package.setId(p.first);
    for (const std::string& path : p.second) {
      UpdatePatches::Binary binary;
      binary.setPath(path);
      package.addBinaries(binary);
    }
    set.addPackages(package);
  }
  UpdatePatches::SingleUpdate update;
  update.addBinarySets(set);
  std::string text;
  XMLEncoder::serialize(update, text);
  return text;
}

inline FullVersion Level(int servicePack, int transactionId, int cuNumber = 0) {
  FullVersion v(_SPVersion(servicePack, 0, transactionId, 0));
  v.Set(0, 11);
  v.Set(1, 80);
  v.Set(8, cuNumber);
  return v;
}

// A maintenance-release configuration offering one pack for one level.
inline std::string PackConfig(int servicePack, int transactionId, int packNumber) {
  UpdatePatches::SPVersion sp;
  sp.setServicePack(servicePack);
  sp.setTransactionId(transactionId);
  UpdatePatches::UpdatePack pack;
  pack.setPackNumber(packNumber);
  UpdatePatches::CumulativeUpdatePacks perVersion;
  perVersion.setSpVersion(sp);
  perVersion.addPacks(pack);
  UpdatePatches::AvailableCumulativeUpdatePacks config;
  config.addPacksPerVersion(perVersion);
  std::string text;
  XMLEncoder::serialize(config, text);
  return text;
}

// The job's event sink, counting the job errors set.
class CountingEvents : public CPatchDebug {
 public:
  void SetSpecificError(int msgId, KWJobStatus status, tErrorDetailsQueue* details) override {
    errorsSet.fetch_add(1);
    CPatchDebug::SetSpecificError(msgId, status, details);
  }
  // The id of the job error set last (0: none); its details and its status
  // where asked for.
  int Recorded(tErrorDetailsQueue* details = nullptr, KWJobStatus* status = nullptr) {
    int id = 0;
    KWJobStatus jobStatus = static_cast<KWJobStatus>(0);
    tErrorDetailsQueue recorded;
    GetErrorDetails(id, jobStatus, recorded);
    if (details != nullptr) *details = recorded;
    if (status != nullptr) *status = jobStatus;
    return id;
  }
  std::atomic<int> errorsSet{0};

  // Called with each Debug line's tag and text before it is written (none
  // by default; set before the engine is made): a test acts at the moment
  // the engine says a thing.
  std::function<void(const std::string& tag, const std::string& text)> onDebug;
  void Debug(const char* tag, const char* format, ...) override
      __attribute__((format(printf, 3, 4))) {
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    std::vsnprintf(&text[0], text.size() + 1, format, args);
    va_end(args);
    if (onDebug) onDebug(tag, text);
    CPatchDebug::Debug(tag, "%s", text.c_str());
  }
};

// A copy-source media access that takes the write right of the folder it
// fetched a file into away right after the fetch, as a folder whose rights
// change under a running job.
class FolderLockingMedia : public LocalMedia {
 public:
  using LocalMedia::GetFile;
  using LocalMedia::LocalMedia;
  int GetFile(const std::string& src, const std::string& dst, bool copy,
              const tFetchCheck& check) override {
    const int result = LocalMedia::GetFile(src, dst, copy, check);
    if (result == 0 && dst.size() >= lockAfter.size() &&
        dst.compare(dst.size() - lockAfter.size(), lockAfter.size(), lockAfter) == 0)
      chmod(dst.substr(0, dst.rfind('/')).c_str(), 0555);
    return result;
  }
  std::string lockAfter;  // the end of the name whose fetch locks its folder
};

// The engine's surroundings. Copy-source download center by default: the
// download center's reader answers paths under serverRoot and the media
// access copies them.
class EngineKit {
 public:
  explicit EngineKit(uint64_t jobId = 7, eDownloadType downloadType = 3)
      : events(),
        job(jobId),
        data(events),
        checkPool(events),
        getPool(events),
        policy({}, {}, downloadType, FullVersion(), "", tThreadPoolParams(), tThreadPoolParams(),
               true, 1) {
    CPatchInstallCommon::Initialize();
    UpdatePatches::RegisterSubsystem();
    cacheRoot = host.Sub("cache");
    serverRoot = host.Sub("dc");
    patchtest::MakeDirs(cacheRoot);
    patchtest::MakeDirs(serverRoot);
    // The cache root held once and lent, as the download job lends it to
    // the data manager and the media access.
    heldCache = kwtest::HeldCacheRoot(cacheRoot);
    data.heldRoot = heldCache.folder.get();
    data.baseFolder = host.Sub("base");
    patchtest::MakeDirs(data.baseFolder);
    version = Level(20, 512);
    previous = Level(16, 400);
  }

  ~EngineKit() { DestroyMediaAccess(media); }

  // Pools and media access; server: the download center's root as the media
  // access reaches it (a local folder, or "127.0.0.1:port" of a server
  // serving serverRoot over HTTP).
  void Start(const std::string& server = std::string()) {
    server_ = server.empty() ? serverRoot : server;
    if (server_[0] == '/') patchtest::MakeDirs(server_);  // a copy source must exist
    CMediaConfiguration files(kProtocolHttp, cacheRoot, server_, false, false);
    CMediaConfiguration config(kProtocolHttp, cacheRoot, server_, false, false);
    ASSERT_EQ(0, CreateMediaAccess(files, config, events, media));
    media->HoldLocalCache(heldCache.folder);
    tThreadPoolParams params;
    params.maxThreads = 5;
    params.minThreads = 1;
    params.initialThreads = 1;
    params.idleMs = 6000;
    params.joinTimeout = 20000;
    ASSERT_EQ(0, checkPool.InitializeThreadPool(params, nullptr));
    ASSERT_EQ(0, getPool.InitializeThreadPool(params, media));
    policy.SetCandidateVersion(version);
  }

  void AddSide(int osId, std::set<int> packages = {}) {
    tRetrievalSide side(osId, version);
    side.packageIds = packages;
    sides.insert(side);
  }

  template <class Kind, class... Extra>
  std::unique_ptr<Kind> Make(int& status, Extra... extra) {
    const std::string local = KWInstallCommonUtils::IFolderStruct::GetDefaultLocalCacheStruct(true);
    const std::string center =
        KWInstallCommonUtils::IFolderStruct::GetDefaultDownloadCenterStruct(true, false);
    IComponentsRetrieval::fillInFolderStructParams(folders.downloadCenter, version, center, server_,
                                                   "/");
    IComponentsRetrieval::fillInFolderStructParams(folders.currentLocalCache, version, local,
                                                   cacheRoot, "/");
    IComponentsRetrieval::fillInFolderStructParams(folders.latestSPLocalCache, previous, local,
                                                   cacheRoot, "/");
    IComponentsRetrieval::fillInFolderStructParams(folders.previousMRLocalCache, previousMR, local,
                                                   cacheRoot, "/");
    tComponentsParams params(job, events, realBuilder ? *realBuilder : builder, checkPool, getPool,
                             version, sides, folders, data, policy);
    return std::unique_ptr<Kind>(new Kind(params, extra..., status));
  }

  // A folder of the local cache at a level (directory type), for an OS.
  std::string LocalFolder(const FullVersion& level, int type, int osId) {
    return Folder(level, KWInstallCommonUtils::IFolderStruct::GetDefaultLocalCacheStruct(true),
                  cacheRoot, type, osId);
  }
  // A file of the local cache at a level (file type), for an OS.
  std::string LocalFile(const FullVersion& level, int type, int osId) {
    tFolderStructParam p;
    IComponentsRetrieval::fillInFolderStructParams(
        p, level, KWInstallCommonUtils::IFolderStruct::GetDefaultLocalCacheStruct(true), cacheRoot,
        "/");
    int readerStatus = 0;
    std::unique_ptr<KWInstallCommonUtils::IFolderStruct> reader =
        IComponentsRetrieval::ConstructFolderStructObjects(p, events, readerStatus);
    return reader ? reader->GetFilePath(
                        type, CPatchInstallCommon::GetUpdateOSNameFromID(osId, false), level, false)
                  : "";
  }
  std::string CenterFolder(int type, int osId) {
    return Folder(version,
                  KWInstallCommonUtils::IFolderStruct::GetDefaultDownloadCenterStruct(true, false),
                  serverRoot, type, osId);
  }
  std::string CenterFile(int type, int osId) {
    tFolderStructParam p;
    IComponentsRetrieval::fillInFolderStructParams(
        p, version,
        KWInstallCommonUtils::IFolderStruct::GetDefaultDownloadCenterStruct(true, false),
        serverRoot, "/");
    int readerStatus = 0;
    std::unique_ptr<KWInstallCommonUtils::IFolderStruct> reader =
        IComponentsRetrieval::ConstructFolderStructObjects(p, events, readerStatus);
    std::string path =
        reader ? reader->GetFilePath(
                     type, osId ? CPatchInstallCommon::GetUpdateOSNameFromID(osId, false) : "",
                     FullVersion(_SPVersion(0)), false)
               : "";
    return path;
  }

  patchtest::Host host;
  CountingEvents events;
  TestJob job;
  TestDataManager data;
  ListBuilder builder;
  // A builder of the test's in place of builder (the library's own, reading
  // the media's descriptions), when set before Make.
  IFilesDependencyBuilder* realBuilder = nullptr;
  CPatchThreadPool checkPool;
  CPatchThreadPool getPool;
  IMediaAccess* media = nullptr;
  CPolicyProvider policy;
  FullVersion version;
  FullVersion previous;
  FullVersion previousMR;
  std::set<tRetrievalSide> sides;
  tFolderStructParamWrapper folders;
  std::string cacheRoot;
  kwtest::HeldCacheRoot heldCache;  // cacheRoot as the job holds it and lends it
  std::string serverRoot;

 private:
  std::string Folder(const FullVersion& level, const std::string& layout, const std::string& root,
                     int type, int osId) {
    tFolderStructParam p;
    IComponentsRetrieval::fillInFolderStructParams(p, level, layout, root, "/");
    int readerStatus = 0;
    std::unique_ptr<KWInstallCommonUtils::IFolderStruct> reader =
        IComponentsRetrieval::ConstructFolderStructObjects(p, events, readerStatus);
    std::string path = reader ? reader->GetFolderPath(
                                    type, CPatchInstallCommon::GetUpdateOSNameFromID(osId, false),
                                    FullVersion(_SPVersion(0)), false)
                              : "";
    return path;
  }
  std::string server_;
};

// Makes records the pending files of entry, as a check leaves them: the
// side's full list and the positions in it (the records' OS is the side's).
inline void SetPending(tRetrievalEntry& entry,
                       const std::vector<UpdatePatches::BinaryV11>& records) {
  entry.m_allFiles.clear();
  entry.m_pendingPositions.clear();
  for (const UpdatePatches::BinaryV11& record : records) {
    entry.m_pendingPositions.push_back(static_cast<uint32_t>(entry.m_allFiles.size()));
    entry.m_allFiles.emplace_back(record);
  }
}

// The lists and counters the job hands one phase of one side.
class SideLists {
 public:
  SideLists()
      : pending(pendingMutex, entry.m_pendingPositions),
        processed(processedMutex, processedCount),
        retrieved(retrievedMutex, entry.m_retrievedCount),
        freeSpace(freeMutex, freeKB),
        names(namesMutex, pendingNames),
        files(fileMutex, fileCount),
        bytes(byteMutex, byteCount) {}

  tRetrievalEntry entry;
  uint64_t processedCount = 0;  // files whose check ended
  std::set<std::string> pendingNames;
  uint64_t freeKB = 10ULL * 1024 * 1024;
  uint64_t fileCount = 0;
  uint64_t byteCount = 0;
  std::mutex pendingMutex, processedMutex, retrievedMutex, freeMutex, namesMutex, fileMutex,
      byteMutex;
  tSyncPendingList pending;
  tSyncBigInteger processed;
  tSyncBigInteger retrieved;
  tSyncBigInteger freeSpace;
  tSyncStringSet names;
  tSyncBigInteger files;
  tSyncBigInteger bytes;

  std::set<std::string> PendingPaths() const {
    std::set<std::string> out;
    for (const uint32_t position : entry.m_pendingPositions)
      out.insert(entry.m_allFiles.at(position).getRelativePath());
    return out;
  }
};

// The maintenance-release configuration and one OS's install map of pack 5
// in the kit's download center, with the pack's payload; the map lists a good
// file ("bin/a.dll") and, with escape, one that leaves the pack folder.
inline void WritePackFixture(EngineKit& kit, int osId, const std::string& payload,
                             bool escape = true) {
  std::string text = PackConfig(20, 512, 5);
  kwtest::WriteTextFile(kit.CenterFile(11, 0), text);

  UpdatePatches::Package package;
  package.setId(1);
  std::vector<std::string> paths = {"bin/a.dll"};
  if (escape) paths.push_back("../../../../../../escape");
  for (const std::string& path : paths) {
    UpdatePatches::Binary binary;
    binary.setPath(path);
    binary.setChecksum(WinChecksum(payload));
    binary.setInstallFlag("Install");
    package.addBinaries(binary);
  }
  UpdatePatches::BinarySet set;
  set.addPackages(package);
  UpdatePatches::SingleUpdate update;
  update.addBinarySets(set);
  UpdatePatches::CumulativeUpdatePack map;
  map.addPackUpdates(update);
  XMLEncoder::serialize(map, text);
  const std::string mapPath = kit.CenterFile(10, osId);
  kwtest::WriteTextFile(mapPath, text);
  kwtest::WriteTextFile(mapPath + ".description", WinChecksum(text));
  kwtest::WriteTextFile(kit.CenterFolder(9, osId) + "/bin/a.dll", payload);
}

// Runs the check phase of one side into lists and waits for its tasks.
inline int CheckPhase(CComponentsRetrieval& engine, const tRetrievalSide& side, SideLists& lists) {
  int result = engine.ComputeFilesPendingDownload(
      side, lists.pending, lists.processed, lists.entry.m_allFiles, lists.freeSpace,
      lists.entry.m_bModified, lists.names, lists.entry.m_status);
  engine.WaitForTasks();
  return result;
}

// Runs the get phase of one side over lists' pending files and waits for its
// tasks.
inline int GetPhase(CComponentsRetrieval& engine, const tRetrievalSide& side,
                    const std::string& baseFolder, SideLists& lists,
                    const tRetrievalEntryMap& packages, const tRetrievalEntryMap& packs,
                    bool copy = false) {
  int result = engine.GetComponentFiles(
      side, baseFolder, lists.freeSpace, lists.entry.m_pendingPositions, lists.entry.m_allFiles,
      lists.retrieved, lists.files, lists.bytes, packages, packs, lists.entry.m_status, copy);
  engine.WaitForTasks();
  return result;
}

// Files a test puts in a folder the work must not reach: name, text.
using FileTexts = std::map<std::string, std::string>;

// Writes each of files into folder; a failure names the first that could not
// be written.
inline ::testing::AssertionResult WriteFileTexts(const std::string& folder,
                                                 const FileTexts& files) {
  for (const auto& file : files)
    if (!kwtest::WriteTextFile(folder + "/" + file.first, file.second))
      return ::testing::AssertionFailure() << "cannot write " << folder << "/" << file.first;
  return ::testing::AssertionSuccess();
}

// folder holds files as they were written, and nothing else.
inline void ExpectFolderHoldsOnly(const std::string& folder, const FileTexts& files) {
  SCOPED_TRACE("the files of " + folder);
  std::set<std::string> names;
  for (const auto& file : files) {
    names.insert(file.first);
    EXPECT_EQ(file.second, kwtest::ReadTextFile(folder + "/" + file.first)) << file.first;
  }
  EXPECT_EQ(names, kwtest::FolderNames(folder));
}

}  // namespace retrievaltest
